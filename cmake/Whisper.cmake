# whisper.cpp as built by scripts/build-whisper.sh: its headers for the entry
# point types, and its shared libraries copied into the build's lib/ folder,
# where the program loads them at run time.
set(_cache "$ENV{PARLIVOX_CACHE}")
if(NOT _cache)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(_cache "$ENV{XDG_CACHE_HOME}/parlivox")
  else()
    set(_cache "$ENV{HOME}/.cache/parlivox")
  endif()
endif()
set(PARLIVOX_WHISPER_PREFIX "${_cache}/whisper.cpp-1.9.1/prefix" CACHE PATH "whisper.cpp install prefix")

if(NOT EXISTS "${PARLIVOX_WHISPER_PREFIX}/include/whisper.h")
  message(FATAL_ERROR "whisper.cpp not found in ${PARLIVOX_WHISPER_PREFIX}; run scripts/setup.sh")
endif()

add_library(whisper_headers INTERFACE)
target_include_directories(whisper_headers SYSTEM INTERFACE "${PARLIVOX_WHISPER_PREFIX}/include")

file(GLOB _whisper_libs "${PARLIVOX_WHISPER_PREFIX}/lib/*.so*")
set(_copied)
foreach(_lib ${_whisper_libs})
  get_filename_component(_name "${_lib}" NAME)
  add_custom_command(OUTPUT "${PARLIVOX_LIB_DIR}/${_name}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PARLIVOX_LIB_DIR}"
    COMMAND cp -P "${_lib}" "${PARLIVOX_LIB_DIR}/${_name}"
    DEPENDS "${_lib}" VERBATIM)
  list(APPEND _copied "${PARLIVOX_LIB_DIR}/${_name}")
endforeach()
add_custom_target(whisper_runtime ALL DEPENDS ${_copied})
