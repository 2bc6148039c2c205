"""Running an untrusted script: each limit and each withheld capability ends
or refuses what the script tries, and the host goes on with the next one.

    python3 examples/host/sandbox.py
"""

import vesk_lang

ATTEMPTS = [
    ("spins forever", "while true {}"),
    ("eats memory", 'let xs = []\nwhile true { push(xs, "more and more") }'),
    ("reads a file", 'import "std/file" as file\nprint(file.read("/etc/hostname"))'),
    ("leaves the process", 'import "std/proc" as proc\nproc.exit(9)'),
    ("misbehaves politely", 'try { print(input("name? ")) } catch (e) { print("refused:", e) }'),
]


def main():
    for what, source in ATTEMPTS:
        vesk = vesk_lang.Vesk(capabilities={"process"}, time_limit=2.0, memory_limit=8 << 20,
                              stdout=lambda text: print("   |", text, end=""))
        try:
            vesk.run(source)
            print("%-20s finished" % what)
        except vesk_lang.VeskLimitError as exc:
            print("%-20s stopped: %s" % (what, type(exc).__name__))
        except vesk_lang.VeskError as exc:
            print("%-20s failed: %s" % (what, exc))
        except vesk_lang.VeskExit as exc:
            print("%-20s exited with status %d" % (what, exc.code))


if __name__ == "__main__":
    main()
