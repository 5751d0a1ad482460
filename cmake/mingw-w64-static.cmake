# Loaded (as CMAKE_USER_MAKE_RULES_OVERRIDE, by cmake/mingw-w64.cmake) after CMake's Windows-GNU
# platform rules, which would otherwise look for a DLL's import library (libz.dll.a) before the
# static archive (libz.a): a program linked against one needs that DLL beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
