# The published TensorFlow Lite schema -> C++ accessors (tflite/schema_generated.h).
set(TFLITE_FBS "${CMAKE_SOURCE_DIR}/third_party/tflite/schema.fbs")
set(TFLITE_GEN "${CMAKE_BINARY_DIR}/gen/tflite")
set(TFLITE_STRIPPED "${TFLITE_GEN}/schema.fbs")
set(TFLITE_HEADER "${TFLITE_GEN}/schema_generated.h")
# The binary schema, embedded: the dispatcher reads the fields of every options
# table from it (tflite/schema_bfbs_generated.h).
set(TFLITE_BFBS_HEADER "${TFLITE_GEN}/schema_bfbs_generated.h")
add_custom_command(
  OUTPUT "${TFLITE_HEADER}" "${TFLITE_BFBS_HEADER}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${TFLITE_GEN}"
  COMMAND ${CMAKE_COMMAND} -DIN=${TFLITE_FBS} -DOUT=${TFLITE_STRIPPED}
          -P "${CMAKE_SOURCE_DIR}/src/wenlor/strip_deprecated.cmake"
  COMMAND "${FLATC}" --cpp --scoped-enums --bfbs-gen-embed -o "${TFLITE_GEN}" "${TFLITE_STRIPPED}"
  DEPENDS "${TFLITE_FBS}" "${CMAKE_SOURCE_DIR}/src/wenlor/strip_deprecated.cmake"
  COMMENT "Generating TensorFlow Lite schema code")
add_custom_target(${name}_tflite_schema DEPENDS "${TFLITE_HEADER}" "${TFLITE_BFBS_HEADER}")
add_dependencies(${name} ${name}_tflite_schema)
target_include_directories(${name} PRIVATE "${CMAKE_BINARY_DIR}/gen")
