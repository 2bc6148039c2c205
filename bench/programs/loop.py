# While-loop arithmetic and variable access: locals in a function and
# globals at the top level.
def work(n):
    sum = 0
    i = 0
    while i < n:
        j = i % 100
        sum = sum + j * j - (i % 7) * 3
        if sum > 1000000000:
            sum = sum - 1000000000
        i += 1
    return sum


total = work(6000000)

# The same kind of loop over top-level names.
g = 0
k = 0
while k < 1000000:
    g = g + k % 13
    k += 1
print("checksum", total, g)
