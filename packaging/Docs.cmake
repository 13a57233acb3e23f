# The documents a till is given, on Linux and Windows alike: the README, the guides for the staff, the
# technician and till software (the development guide stays in the tree), and the pictures they show,
# where they link them, so that the copy beside the program shows them. NEWS is installed beside them
# by each platform's rules, under the name its system expects.
set(kellner_shipped_docs README.md docs/staff-de.md docs/technician.md docs/till-software.md)

# kellner_install_docs(DESTINATION [COMPONENT NAME]): the documents and their pictures below DESTINATION,
# in the folders they have in the tree.
function(kellner_install_docs destination)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  set(pictures)
  foreach(doc ${kellner_shipped_docs})
    set(source ${PROJECT_SOURCE_DIR}/${doc})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    cmake_path(GET doc PARENT_PATH folder)
    install(FILES ${source} DESTINATION ${destination}/${folder} ${component})
    file(READ ${source} text)
    string(REGEX MATCHALL "!\\[[^]]*\\]\\([^)]+\\)" shown "${text}")
    foreach(picture ${shown})
      string(REGEX REPLACE "^.*\\(([^)]+)\\)$" "\\1" path "${picture}")
      cmake_path(APPEND folder ${path} OUTPUT_VARIABLE path)
      cmake_path(NORMAL_PATH path)
      list(APPEND pictures ${path})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES pictures)
  foreach(path ${pictures})
    cmake_path(GET path PARENT_PATH folder)
    install(FILES ${PROJECT_SOURCE_DIR}/${path} DESTINATION ${destination}/${folder} ${component})
  endforeach()
endfunction()
