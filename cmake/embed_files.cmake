# Writes OUTPUT, a C++ source defining `tavro::${NAME}`: one entry per
# file in FILES (KEY=PATH entries joined by "|"), the file's bytes as an array.
# Run with: cmake -DNAME=... -DOUTPUT=... -DFILES=... -P embed_files.cmake
set(body "")
set(entries "")
set(n 0)
string(REPLACE "|" ";" entries_list "${FILES}")
foreach(pair IN LISTS entries_list)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} key)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file_${n}[] = {${bytes}0};\n")
  string(APPEND entries "  {\"${key}\", std::string_view(reinterpret_cast<const char*>(file_${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from the files it embeds; do not edit.
#include \"desktop/page/embedded_files.hpp\"

namespace tavro {
namespace {
${body}}  // namespace

const std::vector<EmbeddedFile> ${NAME} = {
${entries}};

}  // namespace tavro
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
