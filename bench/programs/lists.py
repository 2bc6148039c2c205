# Lists: merge sort (new lists built with append) and in-place quicksort
# written in the language, indexing, index assignment, append and pop.
seed = 7


def next_rand():
    global seed
    seed = (seed * 16807) % 2147483647
    return seed


def merge_sort(a):
    n = len(a)
    if n <= 1:
        return a
    mid = n // 2
    left = []
    right = []
    i = 0
    while i < mid:
        left.append(a[i])
        i += 1
    while i < n:
        right.append(a[i])
        i += 1
    left = merge_sort(left)
    right = merge_sort(right)
    out = []
    x = 0
    y = 0
    nl = len(left)
    nr = len(right)
    while x < nl and y < nr:
        if left[x] <= right[y]:
            out.append(left[x])
            x += 1
        else:
            out.append(right[y])
            y += 1
    while x < nl:
        out.append(left[x])
        x += 1
    while y < nr:
        out.append(right[y])
        y += 1
    return out


def quick_sort(a, lo, hi):
    while lo < hi:
        pivot = a[(lo + hi) // 2]
        i = lo
        j = hi
        while i <= j:
            while a[i] < pivot:
                i += 1
            while a[j] > pivot:
                j -= 1
            if i <= j:
                t = a[i]
                a[i] = a[j]
                a[j] = t
                i += 1
                j -= 1
        # Recurse into the smaller part, loop on the larger one.
        if j - lo < hi - i:
            quick_sort(a, lo, j)
            lo = i
        else:
            quick_sort(a, i, hi)
            hi = j


def checksum(a):
    acc = 0
    n = len(a)
    i = 0
    while i < n:
        if i > 0 and a[i - 1] > a[i]:
            return -1
        acc = (acc + (i % 1000) * a[i]) % 1000000007
        i += 1
    return acc


N = 200000
data = []
i = 0
while i < N:
    data.append(next_rand() % 1000000)
    i += 1
sorted_data = merge_sort(data)
c1 = checksum(sorted_data)

q = []
i = 0
while i < N:
    q.append(next_rand() % 1000000)
    i += 1
quick_sort(q, 0, N - 1)
c2 = checksum(q)

# A stack: push a run, pop half of it, repeat.
stack = []
popped = 0
rnd = 0
while rnd < 20:
    k = 0
    while k < 10000:
        stack.append(k + rnd)
        k += 1
    k = 0
    while k < 5000:
        popped += stack.pop()
        k += 1
    rnd += 1
print("checksum", c1, c2, len(stack), popped)
