# The launcher entry as installed: its Exec names the program by its full path
# under the install prefix, quoted and escaped by the desktop entry rules, so a
# prefix holding blanks, quotes, `$`, `%`, backticks or backslashes still
# starts exactly that program. The install step includes this file; on its
# own it writes one entry:
#   cmake -DBM_DESKTOP_ENTRY=<template> -DBM_PREFIX=<prefix> -DBM_DEST=<file> -P desktop_entry.cmake

# `path` as one quoted argument of an Exec value.
function(bm_desktop_exec_argument path out)
  # Inside the quotes, `"`, `` ` ``, `$` and `\` take a backslash; `%` is
  # doubled, as field codes are expanded before the quotes are read.
  string(REPLACE "\\" "\\\\" arg "${path}")
  string(REPLACE "\"" "\\\"" arg "${arg}")
  string(REPLACE "`" "\\`" arg "${arg}")
  string(REPLACE "$" "\\$" arg "${arg}")
  string(REPLACE "%" "%%" arg "${arg}")
  # Then the escapes of any string value, which a reader undoes first: every
  # backslash doubled again, and the line breaks and tabs that would end or
  # blur the line written as escapes.
  string(REPLACE "\\" "\\\\" arg "${arg}")
  string(REPLACE "\n" "\\n" arg "${arg}")
  string(REPLACE "\r" "\\r" arg "${arg}")
  string(REPLACE "\t" "\\t" arg "${arg}")
  set(${out} "\"${arg}\"" PARENT_SCOPE)
endfunction()

# Writes `template` to `dest` with its "Exec=brindlemoor " naming the program
# under `prefix`.
function(bm_write_desktop_entry template prefix dest)
  file(READ "${template}" entry)
  bm_desktop_exec_argument("${prefix}/bin/brindlemoor" program)
  # GLib looks for the program named first before it expands "%%", so it
  # would find no program there and list no entry: such a path goes to env.
  string(FIND "${prefix}" "%" percent)
  if(NOT percent EQUAL -1)
    set(program "env ${program}")
  endif()
  string(REPLACE "\nExec=brindlemoor " "\nExec=${program} " entry "${entry}")
  get_filename_component(dest_dir "${dest}" DIRECTORY)
  file(MAKE_DIRECTORY "${dest_dir}")
  file(WRITE "${dest}" "${entry}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  bm_write_desktop_entry("${BM_DESKTOP_ENTRY}" "${BM_PREFIX}" "${BM_DEST}")
endif()
