# Writes a table of pinned digests: one row "<sha256>  <name>  <role>" per
# module. Run as: cmake -DOUT=<file> -DROWS=<path>=<role>;... -P write_digests.cmake
set(text "")
foreach(row IN LISTS ROWS)
  string(REPLACE "=" ";" parts ${row})
  list(GET parts 0 path)
  list(GET parts 1 role)
  file(SHA256 ${path} digest)
  get_filename_component(name ${path} NAME)
  string(APPEND text "${digest}  ${name}  ${role}\n")
endforeach()
file(WRITE ${OUT} "${text}")
