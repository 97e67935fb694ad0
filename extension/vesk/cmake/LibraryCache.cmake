# A per-user cache of built static libraries (scripts/library_cache.py), so that a library whose
# inputs have not changed is compiled once per user and machine rather than once per build directory
# or clone. VESK_LIBRARY_CACHE_DIR names the cache; an empty value turns it off.
if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(_vesk_cache_default "$ENV{XDG_CACHE_HOME}/vesk/libraries")
elseif(DEFINED ENV{HOME} AND IS_ABSOLUTE "$ENV{HOME}")
  set(_vesk_cache_default "$ENV{HOME}/.cache/vesk/libraries")
else()
  set(_vesk_cache_default "")
endif()
set(VESK_LIBRARY_CACHE_DIR "${_vesk_cache_default}" CACHE PATH
    "Per-user cache of built third-party libraries (empty: no cache)")
set(_vesk_library_cache_script "${CMAKE_CURRENT_LIST_DIR}/../scripts/library_cache.py")

# vesk_library_cache_key(<result> <input text> <base directory> <file>...): a SHA-256 over the input
# text, the compilers that build for this directory (their paths, versions and flags) and the names
# (relative to the base directory, so that every clone computes the same key) and contents of the
# given files, in their given order.
function(vesk_library_cache_key result inputs base)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _config)
  set(_text "${inputs}")
  foreach(_var CMAKE_BUILD_TYPE CMAKE_SYSTEM_NAME CMAKE_SYSTEM_PROCESSOR CMAKE_SYSROOT CMAKE_AR
               CMAKE_CXX_COMPILER CMAKE_CXX_COMPILER_ID CMAKE_CXX_COMPILER_VERSION CMAKE_CXX_COMPILER_TARGET
               CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${_config} CMAKE_CXX_STANDARD
               CMAKE_C_COMPILER CMAKE_C_COMPILER_ID CMAKE_C_COMPILER_VERSION CMAKE_C_COMPILER_TARGET
               CMAKE_C_FLAGS CMAKE_C_FLAGS_${_config}
               CMAKE_OSX_ARCHITECTURES CMAKE_OSX_SYSROOT CMAKE_OSX_DEPLOYMENT_TARGET)
    string(APPEND _text "\n${_var}=${${_var}}")
  endforeach()
  # The version banner carries the distribution's build of the compiler, which the version number alone does not.
  foreach(_compiler IN ITEMS ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER})
    execute_process(COMMAND "${_compiler}" --version OUTPUT_VARIABLE _banner ERROR_QUIET)
    string(APPEND _text "\n${_banner}")
  endforeach()
  foreach(_file IN LISTS ARGN)
    file(SHA256 "${_file}" _hash)
    cmake_path(IS_PREFIX base "${_file}" NORMALIZE _inside)
    if(_inside)
      file(RELATIVE_PATH _name "${base}" "${_file}")
    else()
      cmake_path(GET _file FILENAME _name)
    endif()
    string(APPEND _text "\n${_name} ${_hash}")
  endforeach()
  string(SHA256 _key "${_text}")
  set(${result} "${_key}" PARENT_SCOPE)
endfunction()

# vesk_library_cache_fetch(<result> <key> <output>): copies the cached library of <key> to <output>
# and sets <result> to TRUE, or sets it to FALSE when there is no usable entry.
function(vesk_library_cache_fetch result key output)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT VESK_LIBRARY_CACHE_DIR OR CMAKE_CONFIGURATION_TYPES)
    return()
  endif()
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${_vesk_library_cache_script}" fetch
            --root "${VESK_LIBRARY_CACHE_DIR}" --key "${key}" --output "${output}"
    RESULT_VARIABLE _status OUTPUT_VARIABLE _message ERROR_VARIABLE _message
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  message(STATUS "Library cache: ${_message}")
  if(_status EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

# vesk_library_cache_store(<target> <key>): once <target> is built, it is added to the cache as <key>.
function(vesk_library_cache_store target key)
  if(NOT VESK_LIBRARY_CACHE_DIR OR CMAKE_CONFIGURATION_TYPES)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${Python_EXECUTABLE}" "${_vesk_library_cache_script}" store
            --root "${VESK_LIBRARY_CACHE_DIR}" --key "${key}" --library "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
