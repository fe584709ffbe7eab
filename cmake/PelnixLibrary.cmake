# Libraries that see only what lies beneath them.
#
# No library puts the source tree on its include path. Each gets a root of its own in the build
# tree, build/<preset>/include/<target>/, holding links to its own folders (core/lan -> the source
# folder), and passes that root on to whatever links it. A file therefore finds the headers of its
# own library and of the libraries it links, and nothing else: an #include of a folder above ends
# in "No such file or directory" at compile time, before any link could hide it.

# pelnix_include_root(TARGET [FOLDERS folder...] [FILES file...])
# Gives TARGET its root with links to the named folders or single files of the source tree.
function(pelnix_include_root target)
  cmake_parse_arguments(R "" "" "FOLDERS;FILES" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  foreach(item IN LISTS R_FOLDERS R_FILES)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${item})
      message(FATAL_ERROR "${target}: ${item} is not in the source tree")
    endif()
    get_filename_component(parent ${root}/${item} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${item} ${root}/${item} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# pelnix_library(NAME FOLDERS folder... SOURCES file... [PUBLIC lib...] [PRIVATE lib...])
# A static library of one folder. PUBLIC names the project's libraries beneath it whose headers
# its own headers include; PRIVATE the third-party ones its sources alone use.
function(pelnix_library name)
  cmake_parse_arguments(L "" "" "FOLDERS;SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  pelnix_include_root(${name} FOLDERS ${L_FOLDERS})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE pelnix_warnings ${L_PRIVATE})
endfunction()
