# The published MMdnn IR schema (third_party/mmdnn/graph.proto, which has no
# package) is compiled under a package and file name of our own, so that its
# descriptors cannot clash with another user of the same schema in the
# process. The wire format does not change.
#   C++:    gen/corvish/kestrava_mmdnn_ir.pb.{h,cc}, namespace kestrava::mmdnn_ir
#   Python: kestrava_bxn/kestrava_mmdnn_ir_pb2.py (what plug-ins and tests use
#           to read and build IR graphs)
find_package(Protobuf REQUIRED)
set(MMDNN_PROTO_SRC "${CMAKE_SOURCE_DIR}/third_party/mmdnn/graph.proto")
set(MMDNN_GEN "${CMAKE_BINARY_DIR}/gen/corvish")
set(MMDNN_PROTO "${MMDNN_GEN}/kestrava_mmdnn_ir.proto")
set(MMDNN_PB_CC "${MMDNN_GEN}/kestrava_mmdnn_ir.pb.cc")
set(MMDNN_PB_H "${MMDNN_GEN}/kestrava_mmdnn_ir.pb.h")
set(MMDNN_PB_PY "${MMDNN_GEN}/kestrava_mmdnn_ir_pb2.py")
add_custom_command(
  OUTPUT "${MMDNN_PB_CC}" "${MMDNN_PB_H}" "${MMDNN_PB_PY}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${MMDNN_GEN}"
  COMMAND ${CMAKE_COMMAND} -DIN=${MMDNN_PROTO_SRC} -DOUT=${MMDNN_PROTO}
          -P "${CMAKE_SOURCE_DIR}/src/corvish/own_package.cmake"
  COMMAND "${Protobuf_PROTOC_EXECUTABLE}" -I "${MMDNN_GEN}" --cpp_out "${MMDNN_GEN}" --python_out "${MMDNN_GEN}"
          "${MMDNN_PROTO}"
  DEPENDS "${MMDNN_PROTO_SRC}" "${CMAKE_SOURCE_DIR}/src/corvish/own_package.cmake"
  COMMENT "Generating MMdnn IR schema code")
add_custom_target(${name}_mmdnn_schema
  DEPENDS "${MMDNN_PB_CC}" "${MMDNN_PB_H}" "${MMDNN_PB_PY}"
  COMMAND ${CMAKE_COMMAND} -E copy "${MMDNN_PB_PY}" "${KESTRAVA_PKG}/kestrava_bxn/kestrava_mmdnn_ir_pb2.py")
add_dependencies(${name}_mmdnn_schema python_sources)
add_dependencies(${name} ${name}_mmdnn_schema)
target_sources(${name} PRIVATE "${MMDNN_PB_CC}")
target_include_directories(${name} PRIVATE "${MMDNN_GEN}" ${Protobuf_INCLUDE_DIRS})
target_link_libraries(${name} PRIVATE protobuf::libprotobuf)
