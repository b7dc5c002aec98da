"""Prints what this build of Quoril offers."""
import quoril


def main():
    print(f"Quoril {quoril.library_version()}")
    print("capabilities:", ", ".join(sorted(quoril.capabilities())))
    print("worker threads:", quoril.get_max_threads())


if __name__ == "__main__":
    main()
