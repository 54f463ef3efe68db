# Generates the nanopb records of the frame header and of the well-known
# timestamp type at build time, into <build>/generated_nanopb/. The timestamp
# definitions come from the system's protobuf installation.
#
# A source package (tools/build-sdist) also carries those records, generated
# when it was packed, in nanopb-generated/: a build from it on a machine
# without the generator, protoc or the protobuf definitions uses them, so
# that it needs only the nanopb runtime. Where the generator is there, it
# always runs, so a clone never builds stale records.
#
# What is missing is named by the Debian/Ubuntu package that provides it,
# since a source build fails here first on a machine without them.
set(_qs_pregenerated ${CMAKE_CURRENT_SOURCE_DIR}/nanopb-generated)
set(_qs_header_rel quelm_schema/v1/wire/header)
set(_qs_ts_rel google/protobuf/timestamp)

find_program(NANOPB_GENERATOR NAMES nanopb_generator.py nanopb_generator)
find_program(QS_PROTOC protoc)
find_path(QS_WELL_KNOWN_PROTO_DIR google/protobuf/timestamp.proto PATHS /usr/include /usr/local/include)
if(NANOPB_GENERATOR AND QS_PROTOC AND QS_WELL_KNOWN_PROTO_DIR)
  set(_qs_generate ON)
elseif(EXISTS ${_qs_pregenerated}/${_qs_header_rel}.pb.c AND EXISTS ${_qs_pregenerated}/${_qs_ts_rel}.pb.c)
  set(_qs_generate OFF)
  message(STATUS "nanopb: no generator here; using the records packed in ${_qs_pregenerated}")
else()
  set(_qs_generate ON)
endif()

if(_qs_generate)
  set(_qs_build_packages "nanopb libnanopb-dev libprotobuf-dev protobuf-compiler")
else()
  set(_qs_build_packages "libnanopb-dev")
endif()
function(_qs_require var what package)
  if(NOT ${var})
    message(FATAL_ERROR "${what} not found: install the Debian/Ubuntu package ${package} "
                        "(a source build needs: apt install ${_qs_build_packages})")
  endif()
endfunction()

find_path(NANOPB_RUNTIME_INCLUDE_DIR pb_encode.h PATHS /usr/include)
_qs_require(NANOPB_RUNTIME_INCLUDE_DIR "the nanopb runtime header pb_encode.h" libnanopb-dev)
find_library(NANOPB_RUNTIME_LIBRARY NAMES protobuf-nanopb)
_qs_require(NANOPB_RUNTIME_LIBRARY "the nanopb runtime library (libprotobuf-nanopb)" libnanopb-dev)

add_library(qs_nanopb_runtime INTERFACE)
target_link_libraries(qs_nanopb_runtime INTERFACE ${NANOPB_RUNTIME_LIBRARY})

if(NOT _qs_generate)
  set(QS_NANOPB_INCLUDE_DIR ${_qs_pregenerated})
  set(QS_NANOPB_SOURCES
    ${_qs_pregenerated}/${_qs_header_rel}.pb.c ${_qs_pregenerated}/${_qs_header_rel}.pb.h
    ${_qs_pregenerated}/${_qs_ts_rel}.pb.c ${_qs_pregenerated}/${_qs_ts_rel}.pb.h)
  return()
endif()

_qs_require(NANOPB_GENERATOR "the nanopb generator (nanopb_generator.py)" nanopb)
_qs_require(QS_PROTOC "protoc, which the nanopb generator runs," protobuf-compiler)
_qs_require(QS_WELL_KNOWN_PROTO_DIR "google/protobuf/timestamp.proto" libprotobuf-dev)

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
# The records alone, which tools/build-sdist packs.
add_custom_target(qs_nanopb_records DEPENDS ${QS_NANOPB_SOURCES})
