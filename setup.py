"""pip install . : the package under python/, with its compiled module built by CMake,
and the scalon command.

The targets _scalon (the module) and scalon_command (the scalon command)
of the project's CMakeLists.txt are configured in a temporary folder
outside the source tree (the library, the module, the command, no tests)
for the interpreter that runs pip. The module is copied into the wheel;
the command is the wheel's one script, so that pip puts the executable
itself into the environment's bin folder, where cmake --install puts it
under its prefix. setuptools' own build files and metadata go to a
temporary folder too, so a read-only checkout installs.
"""

import atexit
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from distutils.command.build_scripts import build_scripts

ROOT = pathlib.Path(__file__).resolve().parent

# Everything this build writes, removed when it ends.
SCRATCH = pathlib.Path(tempfile.mkdtemp(prefix="scalon-build-"))
atexit.register(shutil.rmtree, SCRATCH, ignore_errors=True)
CMAKE_BUILD = SCRATCH / "cmake"
# The executable the command target builds (OUTPUT_NAME scalon); it exists
# once build_ext has run, which build_scripts makes sure of.
COMMAND = CMAKE_BUILD / "scalon"


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(scalon VERSION ([0-9.]+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name: str):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = CMAKE_BUILD
        args = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DSCALON_BUILD_TESTS=OFF",
            "-DSCALON_BUILD_PYTHON=ON",
            # The command in the wheel carries the library inside it: no
            # libscalon.so travels with the package.
            "-DBUILD_SHARED_LIBS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        try:
            import pybind11

            args.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # Debian's pybind11-dev puts its CMake files where CMake looks
        subprocess.check_call(args)
        jobs = str(min(8, os.cpu_count() or 1))
        subprocess.check_call(["cmake", "--build", str(build), "--target", "_scalon",
                               "scalon_command", "-j", jobs])
        if not COMMAND.is_file():
            raise RuntimeError("CMake did not build the scalon command")
        built = sorted((build / "python" / "scalon").glob("_scalon*" + (".so" if os.name != "nt" else ".pyd")))
        if not built:
            raise RuntimeError("CMake did not build the module _scalon")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)


class CommandScript(build_scripts):
    """The built scalon executable as the wheel's script, copied as it is.

    (The plain command reads each script as Python source to adjust its #!
    line; an executable has none to adjust.)
    """

    def run(self):
        self.run_command("build_ext")
        self.mkpath(self.build_dir)
        target = os.path.join(self.build_dir, COMMAND.name)
        self.copy_file(str(COMMAND), target)
        os.chmod(target, 0o755)


setup(
    version=project_version(),
    package_dir={"": "python"},
    packages=["scalon"],
    package_data={"scalon": ["*.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("scalon._scalon")],
    scripts=[str(COMMAND)],
    cmdclass={"build_ext": CMakeBuild, "build_scripts": CommandScript},
    options={
        "build": {"build_base": str(SCRATCH / "setuptools")},
        "egg_info": {"egg_base": str(SCRATCH)},
    },
    zip_safe=False,
)
