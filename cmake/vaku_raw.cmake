# A twin of the schema with every string declared as bytes (and the map as its
# entry records): the same wire format, so that libprotobuf can be handed
# arbitrary bytes without its UTF-8 check. Entry fields have presence so that
# empty ones are written, as map entries are. Tests and fuzz targets both use it.
#
# vaku_protobuf(DIR OUTVAR [WITH_SCHEMA]): generates DIR/vaku_raw.pb.{cc,h}
# (and, with WITH_SCHEMA, DIR/vaku.pb.{cc,h} of the schema itself); sets
# OUTVAR to the generated sources.
find_package(Protobuf REQUIRED)

function(vaku_protobuf dir outvar)
  cmake_parse_arguments(V "WITH_SCHEMA" "" "" ${ARGN})
  set(proto ${PROJECT_SOURCE_DIR}/src/vaku/vaku.proto)
  file(READ ${proto} raw)
  string(REPLACE "syntax = \"proto3\";" "syntax = \"proto3\";\npackage raw;" raw "${raw}")
  string(REPLACE "map<string, string> env = 15;"
    "repeated EnvEntry env = 15;\n  message EnvEntry { optional string key = 1; optional string value = 2; }"
    raw "${raw}")
  string(REPLACE " string " " bytes " raw "${raw}")
  if(NOT raw MATCHES "package raw;" OR raw MATCHES "map<| string ")
    message(FATAL_ERROR "vaku_raw.proto: vaku.proto no longer has the expected shape")
  endif()
  file(CONFIGURE OUTPUT ${dir}/vaku_raw.proto CONTENT "${raw}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${proto})
  set(protos vaku_raw.proto)
  set(outputs ${dir}/vaku_raw.pb.cc ${dir}/vaku_raw.pb.h)
  if(V_WITH_SCHEMA)
    configure_file(${proto} ${dir}/vaku.proto COPYONLY)
    list(APPEND protos vaku.proto)
    list(APPEND outputs ${dir}/vaku.pb.cc ${dir}/vaku.pb.h)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND protobuf::protoc --cpp_out=${dir} -I${dir} ${protos}
    DEPENDS ${dir}/vaku_raw.proto protobuf::protoc
    COMMENT "protoc ${protos}")
  list(FILTER outputs INCLUDE REGEX "\\.cc$")
  set(${outvar} ${outputs} PARENT_SCOPE)
endfunction()
