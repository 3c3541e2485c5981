# One library per source folder. `orv_library(<name> DIRS <folder under src>... [FILES <file under src>...]
# [DEPS <library>...] [PRIVATE_DEPS <library>...] [NO_PCH])` builds the folder's .cpp files (or an interface library
# for a folder of headers) and names the libraries it may use. scripts/check_layers.py reads these calls:
# a quoted include of a folder that is not among a library's dependencies (directly or through them) fails
# the test command, and so does a cycle.
function(orv_library name)
  cmake_parse_arguments(L "NO_PCH" "" "DIRS;FILES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs)
  foreach(dir ${L_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
    # A folder's main.cpp is a program's entry: its executable builds it, the library never does.
    list(FILTER found EXCLUDE REGEX "/main\\.cpp$")
    list(APPEND srcs ${found})
  endforeach()
  foreach(file ${L_FILES})
    if(file MATCHES "\\.cpp$")
      list(APPEND srcs ${CMAKE_SOURCE_DIR}/src/${file})
    endif()
  endforeach()
  if(srcs)
    add_library(${name} ${ORV_LIBRARY_KIND} ${srcs})
    # No <name>_EXPORTS macro: it would make the shared precompiled header unusable for the next library.
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
    target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
    # The shared precompiled header fits only the core's flags (GTK and GLib add -pthread).
    if(NOT name STREQUAL "orv_core" AND NOT L_NO_PCH)
      target_precompile_headers(${name} REUSE_FROM orv_core)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()
