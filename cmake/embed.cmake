# Turns the file IN into a C++ source OUT that defines tw::pageHtml() with its bytes.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUT}" "#include <string_view>\nnamespace tw {\nstatic const char kPage[] = {${body} 0};\nstd::string_view pageHtml() { return {kPage, sizeof(kPage) - 1}; }\n}\n")
