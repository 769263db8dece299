# Puts the style, the compiled module (its WebAssembly as base64) and the
# page's script into the HTML template: one file that needs nothing else.
# zip.js makes the zip of "Download all".
#   cmake -DTEMPLATE=... -DSTYLE=... -DMODULE=... -DZIP=... -DSCRIPT=... -DOUTPUT=... -P inline_page.cmake
cmake_minimum_required(VERSION 3.16)
file(READ "${TEMPLATE}" html)
file(READ "${STYLE}" style)
file(READ "${MODULE}" module)
file(READ "${SCRIPT}" script)
file(READ "${ZIP}" zip)
# The page's scripts go in without their whole-line comments and
# indentation, which they can lose safely: no string or template in them
# spans lines.
foreach(name script zip)
  string(REGEX REPLACE "\n[ ]*//[^\n]*" "" ${name} "\n${${name}}")
  string(REGEX REPLACE "\n[ ]+" "\n" ${name} "${${name}}")
endforeach()
# Nothing inside a script element may close it early.
string(REPLACE "</script" "<\\/script" script "${script}")
string(REPLACE "</script" "<\\/script" zip "${zip}")
string(REPLACE "/*@STYLE@*/" "${style}" html "${html}")
string(STRIP "${module}" module)
string(REPLACE "/*@MODULE@*/" "var sidefoldModule = '${module}';" html "${html}")
string(REPLACE "/*@ZIP@*/" "${zip}" html "${html}")
string(REPLACE "/*@SCRIPT@*/" "${script}" html "${html}")
file(WRITE "${OUTPUT}" "${html}")
