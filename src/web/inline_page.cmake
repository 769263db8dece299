# Puts the style, the compiled module (its WebAssembly already inside it) and
# the page's script into the HTML template: one file that needs nothing else.
# client-zip (MIT, see client-zip-LICENSE.txt) makes "Download all" one zip;
# its module exports become one global for the page's script.
#   cmake -DTEMPLATE=... -DSTYLE=... -DMODULE=... -DZIP=... -DSCRIPT=... -DOUTPUT=... -P inline_page.cmake
cmake_minimum_required(VERSION 3.16)
file(READ "${TEMPLATE}" html)
file(READ "${STYLE}" style)
file(READ "${MODULE}" module)
file(READ "${SCRIPT}" script)
file(READ "${ZIP}" zip)
set(exports "export{A as downloadZip,N as makeZip,S as predictLength};")
string(FIND "${zip}" "${exports}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "client-zip.js does not end in the exports this build expects: ${exports}")
endif()
string(REPLACE "${exports}" "window.sidefoldZip={downloadZip:A};" zip "${zip}")
get_filename_component(zip_folder "${ZIP}" DIRECTORY)
file(READ "${zip_folder}/client-zip-LICENSE.txt" zip_licence)
string(REPLACE "*/" "* /" zip_licence "${zip_licence}")
set(zip "/* client-zip 2.5.1\n${zip_licence}*/\n${zip}")
# The page's script goes in without its whole-line comments and indentation,
# which it can lose safely: no string or template in it spans lines.
string(REGEX REPLACE "\n[ ]*//[^\n]*" "" script "\n${script}")
string(REGEX REPLACE "\n[ ]+" "\n" script "${script}")
# Nothing inside a script element may close it early.
string(REPLACE "</script" "<\\/script" module "${module}")
string(REPLACE "</script" "<\\/script" script "${script}")
string(REPLACE "</script" "<\\/script" zip "${zip}")
string(REPLACE "/*@STYLE@*/" "${style}" html "${html}")
string(REPLACE "/*@MODULE@*/" "${module}" html "${html}")
string(REPLACE "/*@ZIP@*/" "${zip}" html "${html}")
string(REPLACE "/*@SCRIPT@*/" "${script}" html "${html}")
file(WRITE "${OUTPUT}" "${html}")
