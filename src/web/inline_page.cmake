# Puts the style, the compiled module (its WebAssembly already inside it) and
# the page's script into the HTML template: one file that needs nothing else.
#   cmake -DTEMPLATE=... -DSTYLE=... -DMODULE=... -DSCRIPT=... -DOUTPUT=... -P inline_page.cmake
cmake_minimum_required(VERSION 3.16)
file(READ "${TEMPLATE}" html)
file(READ "${STYLE}" style)
file(READ "${MODULE}" module)
file(READ "${SCRIPT}" script)
# Nothing inside a script element may close it early.
string(REPLACE "</script" "<\\/script" module "${module}")
string(REPLACE "</script" "<\\/script" script "${script}")
string(REPLACE "/*@STYLE@*/" "${style}" html "${html}")
string(REPLACE "/*@MODULE@*/" "${module}" html "${html}")
string(REPLACE "/*@SCRIPT@*/" "${script}" html "${html}")
file(WRITE "${OUTPUT}" "${html}")
