# cmake -DIN=page.html -DOUT=page_data.cpp -P embed.cmake: writes the file
# as a byte array for page.h.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," content "${content}")
file(WRITE ${OUT}
  "#include \"page.h\"\nnamespace lumaserve {\n"
  "const unsigned char kPage[] = {${content}0};\n"
  "const size_t kPageSize = ${size};\n}\n")
