# corvale_embed_files(TARGET target BASE dir FILES f1 f2 ... NAMESPACE ns FUNCTION fn
#                     HEADER header)
#
# Generates a source file defining `const corvale::tmpl::FileTree& ns::fn()`, a tree holding the
# given files under their paths relative to BASE, and adds it to `target`. The files are read at
# build time and regenerated when they change; `header` is the header that declares fn.
set(CORVALE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake CACHE INTERNAL "")

function(corvale_embed_files)
  cmake_parse_arguments(E "" "TARGET;BASE;NAMESPACE;FUNCTION;HEADER" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}_embedded.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}_embedded.files)
  file(WRITE ${list_file}.in "")
  foreach(f ${E_FILES})
    file(APPEND ${list_file}.in "${f}\n")
  endforeach()
  configure_file(${list_file}.in ${list_file} COPYONLY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DBASE=${E_BASE} -DLIST=${list_file} -DOUT=${out}
            -DNAMESPACE=${E_NAMESPACE} -DFUNCTION=${E_FUNCTION} -DHEADER=${E_HEADER}
            -P ${CORVALE_EMBED_SCRIPT}
    DEPENDS ${E_FILES} ${list_file} ${CORVALE_EMBED_SCRIPT}
    COMMENT "Compiling ${E_FUNCTION} files into the program"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
