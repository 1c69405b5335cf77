# The one layer table. Each folder below src is one layer; a row names the layers it uses
# directly. The build links each layer's library with those rows (PUBLIC, so what lies further
# below comes along), and include_rules.cmake allows a file to include its own layer and
# everything below it: the same table, read two ways.
#
#   lib/shell -> lib/service, lib/updates -> lib/settings -> lib/config -> platform, host -> base
#   platform/<backend> -> platform (and host, for the real desktops)
set(QUILLORY_LAYERS
  base host platform platform/gtk platform/headless platform/cocoa
  lib/config lib/settings lib/service lib/updates lib/shell main)
set(QUILLORY_LAYER_base "")
set(QUILLORY_LAYER_host "base")
set(QUILLORY_LAYER_platform "base")
set(QUILLORY_LAYER_platform/gtk "platform;host")
set(QUILLORY_LAYER_platform/headless "platform")
set(QUILLORY_LAYER_platform/cocoa "platform;host")
set(QUILLORY_LAYER_lib/config "platform;host")
set(QUILLORY_LAYER_lib/settings "lib/config")
set(QUILLORY_LAYER_lib/service "lib/settings")
set(QUILLORY_LAYER_lib/updates "lib/settings")
set(QUILLORY_LAYER_lib/shell "lib/service;lib/updates")
# src/main.cpp wires the app.
set(QUILLORY_LAYER_main "lib/shell")

# The library a layer builds into: quillory_<last folder name>.
function(quillory_layer_target layer out)
  get_filename_component(_name "${layer}" NAME)
  set(${out} "quillory_${_name}" PARENT_SCOPE)
endfunction()

# A layer and everything below it.
function(quillory_layer_closure layer out)
  set(_seen "${layer}")
  set(_todo ${QUILLORY_LAYER_${layer}})
  while(_todo)
    list(POP_FRONT _todo _next)
    if(NOT _next IN_LIST _seen)
      list(APPEND _seen "${_next}")
      list(APPEND _todo ${QUILLORY_LAYER_${_next}})
    endif()
  endwhile()
  set(${out} "${_seen}" PARENT_SCOPE)
endfunction()

# The libraries a layer's library links with: one per direct row entry.
function(quillory_layer_links layer out)
  set(_libs "")
  foreach(_below IN LISTS QUILLORY_LAYER_${layer})
    quillory_layer_target("${_below}" _t)
    list(APPEND _libs "${_t}")
  endforeach()
  set(${out} "${_libs}" PARENT_SCOPE)
endfunction()
