"""Development tools shared by the tests, the examples and the benchmarks: the Epson controller
simulator and the paths of the robot descriptions. Not part of the installed modules; import them
with the project root on sys.path (pytest does this from pyproject.toml)."""
