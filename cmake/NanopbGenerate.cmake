# Generates the nanopb records of the frame header and of the well-known
# timestamp type at build time, into <build>/generated_nanopb/. The timestamp
# definitions come from the system's protobuf installation.
find_program(NANOPB_GENERATOR NAMES nanopb_generator.py nanopb_generator REQUIRED)
find_path(QS_WELL_KNOWN_PROTO_DIR google/protobuf/timestamp.proto
  PATHS /usr/include /usr/local/include REQUIRED)
find_path(NANOPB_RUNTIME_INCLUDE_DIR pb_encode.h PATHS /usr/include REQUIRED)
find_library(NANOPB_RUNTIME_LIBRARY NAMES protobuf-nanopb REQUIRED)

add_library(qs_nanopb_runtime INTERFACE)
target_link_libraries(qs_nanopb_runtime INTERFACE ${NANOPB_RUNTIME_LIBRARY})

set(QS_NANOPB_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated_nanopb)
set(_qs_header_out ${QS_NANOPB_INCLUDE_DIR}/quelm_schema/v1/wire)
set(_qs_ts_out ${QS_NANOPB_INCLUDE_DIR}/google/protobuf)
set(_qs_header_proto ${CMAKE_CURRENT_SOURCE_DIR}/proto/quelm_schema/v1/wire/header.proto)

add_custom_command(
  OUTPUT ${_qs_ts_out}/timestamp.pb.c ${_qs_ts_out}/timestamp.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QS_NANOPB_INCLUDE_DIR}
  COMMAND ${NANOPB_GENERATOR} -q -D ${QS_NANOPB_INCLUDE_DIR} google/protobuf/timestamp.proto
  WORKING_DIRECTORY ${QS_WELL_KNOWN_PROTO_DIR}
  DEPENDS ${QS_WELL_KNOWN_PROTO_DIR}/google/protobuf/timestamp.proto
  COMMENT "nanopb: google/protobuf/timestamp.proto")

add_custom_command(
  OUTPUT ${_qs_header_out}/header.pb.c ${_qs_header_out}/header.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QS_NANOPB_INCLUDE_DIR}
  COMMAND ${NANOPB_GENERATOR} -q -I ${CMAKE_CURRENT_SOURCE_DIR}/proto -I ${QS_WELL_KNOWN_PROTO_DIR}
          -D ${QS_NANOPB_INCLUDE_DIR} quelm_schema/v1/wire/header.proto
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/proto
  DEPENDS ${_qs_header_proto}
  COMMENT "nanopb: quelm_schema/v1/wire/header.proto")

set(QS_NANOPB_SOURCES
  ${_qs_header_out}/header.pb.c ${_qs_header_out}/header.pb.h
  ${_qs_ts_out}/timestamp.pb.c ${_qs_ts_out}/timestamp.pb.h)
