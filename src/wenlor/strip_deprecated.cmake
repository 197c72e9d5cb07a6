# Copies a FlatBuffers schema, dropping the "(deprecated)" attribute from enum
# values and union members, which flatc 2.0.8 does not accept there. The wire
# format does not change. Usage: cmake -DIN=... -DOUT=... -P strip_deprecated.cmake
file(READ "${IN}" text)
# enum values: "NAME = 12 (deprecated),"
string(REGEX REPLACE "(\n[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*-?[0-9]+)[ \t]*\\(deprecated\\)" "\\1" text "${text}")
# union members: "Name (deprecated),"
string(REGEX REPLACE "(\n[ \t]*[A-Za-z_][A-Za-z0-9_.]*)[ \t]*\\(deprecated\\)[ \t]*," "\\1," text "${text}")
file(WRITE "${OUT}" "${text}")
