# The project's version (the top-level CMakeLists.txt's project()); a test
# checks that the two agree.
__version__ = "1.0.0"
