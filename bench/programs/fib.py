# Recursive calls: naive Fibonacci.
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


total = 0
i = 0
while i < 3:
    total += fib(32)
    i += 1
print("checksum", total)
