"""A benchmark's scratch folder under the system temp folder, removed afterwards unless kept."""
import contextlib, shutil, tempfile


@contextlib.contextmanager
def work_folder(prefix, keep=False):
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        yield work
    finally:
        if keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
