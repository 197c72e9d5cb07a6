# Copies the MMdnn IR schema, giving it the package kestrava.mmdnn_ir (the
# published file has none). Usage: cmake -DIN=... -DOUT=... -P own_package.cmake
file(READ "${IN}" text)
string(REGEX REPLACE "(syntax[ \t]*=[ \t]*\"proto3\"[ \t]*;)" "\\1\npackage kestrava.mmdnn_ir;" text "${text}")
if(NOT text MATCHES "package kestrava.mmdnn_ir;")
  message(FATAL_ERROR "own_package.cmake: no syntax line in ${IN}")
endif()
file(WRITE "${OUT}" "${text}")
