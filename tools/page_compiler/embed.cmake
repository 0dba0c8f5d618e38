# Turns the page template into a C++ source holding its bytes, so that the
# executable carries the page and reads no file to show it.
# Usage: cmake -DINPUT=page.tpl -DOUTPUT=page_template.cpp -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes per line keeps the generated file readable in a debugger.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from frame/assets/page.tpl at build time; do not edit.
#include \"frame/page_template.h\"

namespace frame {
namespace {
constexpr char kPageTemplate[${size} + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view pageTemplateText() { return {kPageTemplate, ${size}}; }

}  // namespace frame
")
# Replace the output only when it changed, so an unchanged template does not
# recompile anything.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
