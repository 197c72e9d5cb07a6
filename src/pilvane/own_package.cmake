# Copies the published ONNX schema under this project's own protobuf package,
# and without its LITE_RUNTIME option (the importer prints nodes in the text
# format, which needs the full runtime). The wire format does not change.
# Usage: cmake -DIN=onnx-ml.proto -DOUT=kestrava_onnx_ml.proto -P own_package.cmake
file(READ "${IN}" text)
string(REGEX REPLACE "\npackage onnx;" "\npackage kestrava_onnx;" text "${text}")
string(REGEX REPLACE "\noption optimize_for = LITE_RUNTIME;" "\n" text "${text}")
if(NOT text MATCHES "\npackage kestrava_onnx;")
  message(FATAL_ERROR "${IN}: no 'package onnx;' line to rename")
endif()
file(WRITE "${OUT}" "${text}")
