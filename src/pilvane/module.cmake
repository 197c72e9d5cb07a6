# The published ONNX schema -> C++ classes (kestrava_onnx_ml.pb.h), compiled
# under a protobuf package and file name of our own. The schema is the one
# the installed `onnx` package ships (set-up installs it before the build).
find_program(PROTOC protoc REQUIRED)
find_package(Protobuf REQUIRED)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import onnx, os; print(os.path.join(os.path.dirname(onnx.__file__), 'onnx-ml.proto'))"
  OUTPUT_VARIABLE ONNX_PROTO_IN OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE onnx_found)
if(NOT onnx_found EQUAL 0 OR NOT EXISTS "${ONNX_PROTO_IN}")
  message(FATAL_ERROR "The ONNX importer is built from the schema the Python package 'onnx' ships: "
                      "install it first (pip install onnx)")
endif()
set(ONNX_GEN "${CMAKE_BINARY_DIR}/gen/onnx")
set(ONNX_PROTO "${ONNX_GEN}/kestrava_onnx_ml.proto")
add_custom_command(
  OUTPUT "${ONNX_GEN}/kestrava_onnx_ml.pb.cc" "${ONNX_GEN}/kestrava_onnx_ml.pb.h"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${ONNX_GEN}"
  COMMAND ${CMAKE_COMMAND} -DIN=${ONNX_PROTO_IN} -DOUT=${ONNX_PROTO}
          -P "${CMAKE_SOURCE_DIR}/src/pilvane/own_package.cmake"
  COMMAND "${PROTOC}" --cpp_out=${ONNX_GEN} -I "${ONNX_GEN}" "${ONNX_PROTO}"
  DEPENDS "${ONNX_PROTO_IN}" "${CMAKE_SOURCE_DIR}/src/pilvane/own_package.cmake"
  COMMENT "Generating ONNX schema code")
target_sources(${name} PRIVATE "${ONNX_GEN}/kestrava_onnx_ml.pb.cc")
set_source_files_properties("${ONNX_GEN}/kestrava_onnx_ml.pb.cc" PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(${name} PRIVATE "${ONNX_GEN}")
target_link_libraries(${name} PRIVATE protobuf::libprotobuf)

# What the importer knows of ONNX's operator versions (the newest operator
# set, and the sets in which each operator's definition changed), from the
# same `onnx` package, the version pyproject.toml pins (gen_versions.py
# refuses another): generated, never typed in.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import onnx, os; print(os.path.join(os.path.dirname(onnx.__file__), 'version.py'))"
  OUTPUT_VARIABLE ONNX_VERSION_PY OUTPUT_STRIP_TRAILING_WHITESPACE)
add_custom_command(
  OUTPUT "${ONNX_GEN}/onnx_versions.inc"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${ONNX_GEN}"
  COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/src/pilvane/gen_versions.py" "${ONNX_GEN}/onnx_versions.inc"
  DEPENDS "${CMAKE_SOURCE_DIR}/src/pilvane/gen_versions.py" "${ONNX_PROTO_IN}" "${ONNX_VERSION_PY}"
          "${CMAKE_SOURCE_DIR}/pyproject.toml"
  COMMENT "Generating the ONNX operator versions")
target_sources(${name} PRIVATE "${ONNX_GEN}/onnx_versions.inc")
