# Puts the style, the compiled module (its WebAssembly as base64) and the
# page's scripts into the HTML template: one file that needs nothing else.
# SCRIPTS names the scripts in SOURCE, comma-separated, in the order they
# run; each gets a script element of its own.
#   cmake -DTEMPLATE=... -DSTYLE=... -DMODULE=... -DSOURCE=... -DSCRIPTS=a.js,b.js -DOUTPUT=... -P inline_page.cmake
cmake_minimum_required(VERSION 3.16)
file(READ "${TEMPLATE}" html)
# The markup without its indentation (it holds no preformatted text), and the
# style without its comments, its indentation, the spaces after a colon or
# semicolon and around braces, the line breaks inside a rule and its last
# semicolon, none of which it needs (no selector in it has a space before a
# colon, and no value a brace).
string(REGEX REPLACE "\n[ ]+" "\n" html "${html}")
file(READ "${STYLE}" style)
string(REGEX REPLACE "/\\*[^*]*\\*+([^/*][^*]*\\*+)*/\n?" "" style "${style}")
string(REGEX REPLACE "\n[ ]+" "\n" style "${style}")
string(REGEX REPLACE "([:;]) " "\\1" style "${style}")
string(REGEX REPLACE " ?([{}]) ?" "\\1" style "${style}")
string(REGEX REPLACE "([{;])\n" "\\1" style "${style}")
string(REGEX REPLACE ";?\n?}" "}" style "${style}")
file(READ "${MODULE}" module)
string(REPLACE "," ";" scripts "${SCRIPTS}")
set(elements "")
foreach(name IN LISTS scripts)
  file(READ "${SOURCE}/${name}" script)
  # The scripts go in without their whole-line comments and indentation,
  # which they can lose safely: no string or template in them spans lines.
  string(REGEX REPLACE "\n[ ]*//[^\n]*" "" script "\n${script}")
  string(REGEX REPLACE "\n[ ]+" "\n" script "${script}")
  string(REGEX REPLACE "\n\n+" "\n" script "${script}")
  # Nothing inside a script element may close it early, in any letter case.
  string(REGEX REPLACE "</([Ss][Cc][Rr][Ii][Pp][Tt])" "<\\\\/\\1" script "${script}")
  string(APPEND elements "<script>${script}</script>\n")
endforeach()
string(REPLACE "/*@STYLE@*/" "${style}" html "${html}")
string(STRIP "${module}" module)
string(REPLACE "/*@MODULE@*/" "var sidefoldModule = '${module}';" html "${html}")
string(REPLACE "<!--@SCRIPTS@-->\n" "${elements}" html "${html}")
file(WRITE "${OUTPUT}" "${html}")
