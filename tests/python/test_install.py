"""`pip install ./python` into a virtual environment that sees the system's numpy, without the
network; the example then runs on the installed package, outside the source tree."""
import os
import pathlib
import shutil
import subprocess
import sys

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def test_pip_installs_the_package_into_a_venv(tmp_path):
    # A copy: the build writes its metadata beside the sources.
    package = shutil.copytree(SOURCE / "python", tmp_path / "python")
    venv = tmp_path / "venv"
    plain = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, env=plain)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation",
                    "--disable-pip-version-check", "-q", str(package)], check=True, env=plain,
                   cwd=tmp_path)

    where = subprocess.run([str(python), "-c", "import quarlo; print(quarlo.__file__)"],
                           check=True, env=plain, cwd=tmp_path, capture_output=True, text=True)
    assert pathlib.Path(where.stdout.strip()).is_relative_to(venv)

    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    run = subprocess.run([str(python), str(SOURCE / "examples" / "python" / "acquire.py"),
                          os.environ["QUARLO_FIRMWARE"]],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "acquire: peak at line 20: 0.5" in run.stdout
