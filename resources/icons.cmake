# Writes the resource file of the Material Symbols icons that icons.txt names
# (one name a line) into TAVELO_ICONS_QRC, so adding an icon is adding a name.
# An unknown name stops the configuration.
set(_tavelo_icon_list ${CMAKE_CURRENT_LIST_DIR}/icons.txt)
set(_tavelo_icon_folder ${CMAKE_CURRENT_LIST_DIR}/../third_party/material-symbols/outlined)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tavelo_icon_list})
file(STRINGS ${_tavelo_icon_list} _tavelo_icon_lines)
set(_tavelo_icon_entries "")
foreach(_line IN LISTS _tavelo_icon_lines)
  string(STRIP "${_line}" _name)
  if(_name STREQUAL "" OR _name MATCHES "^#")
    continue()
  endif()
  get_filename_component(_svg ${_tavelo_icon_folder}/${_name}.svg ABSOLUTE)
  if(NOT EXISTS ${_svg})
    message(FATAL_ERROR "resources/icons.txt: there is no Material Symbols icon \"${_name}\" in ${_tavelo_icon_folder}")
  endif()
  string(APPEND _tavelo_icon_entries "    <file alias=\"${_name}.svg\">${_svg}</file>\n")
endforeach()
set(TAVELO_ICONS_QRC ${CMAKE_BINARY_DIR}/generated/icons.qrc)
file(CONFIGURE OUTPUT ${TAVELO_ICONS_QRC} CONTENT
"<!DOCTYPE RCC>
<RCC version=\"1.0\">
  <qresource prefix=\"/icons\">
${_tavelo_icon_entries}  </qresource>
</RCC>
")
