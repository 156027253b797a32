# Turns the file IN into a C++ source OUT that defines tw::pageHtml() with its bytes, the
# designer's address DESIGNER written in place of @TW_DESIGNER_ORIGIN@.
file(READ "${IN}" text)
string(REPLACE "@TW_DESIGNER_ORIGIN@" "${DESIGNER}" text "${text}")
file(WRITE "${OUT}.in" "${text}")
file(READ "${OUT}.in" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUT}" "#include <string_view>\nnamespace tw {\nstatic const char kPage[] = {${body} 0};\nstd::string_view pageHtml() { return {kPage, sizeof(kPage) - 1}; }\n}\n")
