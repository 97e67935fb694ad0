# Provides `highs_static`: the HiGHS optimisation solver as a static library, with its headers.
# The sources are the `highs/` tree of the highspy source distribution (pinned version and SHA-256),
# downloaded at configure time and cached under <source root>/build/highs-<version>/ so that every
# build directory reuses them. Each build directory compiles the library once, without the solver's
# executables, tests, examples, compression support, GPU code or language bindings.
#
# The cache counts as complete only when its stamp file names the expected SHA-256; the sources are
# extracted beside the cache and moved into place in one rename.
include("${CMAKE_CURRENT_LIST_DIR}/VerifiedDownload.cmake")
set(VESK_HIGHS_VERSION "1.15.1")
set(VESK_HIGHS_SDIST_URL
    "https://files.pythonhosted.org/packages/87/02/c6b658f79911fee921721da728b9ab8f5e19ff06121fff36f90f77127f4d/highspy-1.15.1.tar.gz")
set(VESK_HIGHS_SDIST_SHA256 "20ed2fbf1cb64bf3044ee6632364b7e2653d93e6901e2b19fd3d5df10702e8c5")

set(VESK_HIGHS_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/highs-${VESK_HIGHS_VERSION}")
set(_vesk_highs_stamp "${VESK_HIGHS_SOURCE_DIR}/.sdist-sha256")

function(_vesk_highs_cache_complete result)
  vesk_stamped_cache_complete(_complete "${_vesk_highs_stamp}" "${VESK_HIGHS_SDIST_SHA256}"
                              "${VESK_HIGHS_SOURCE_DIR}/CMakeLists.txt")
  set(${result} ${_complete} PARENT_SCOPE)
endfunction()

_vesk_highs_cache_complete(_vesk_highs_cached)
if(NOT _vesk_highs_cached)
  set(_work "${CMAKE_BINARY_DIR}/highs-sdist")
  set(_archive "${_work}/highspy-${VESK_HIGHS_VERSION}.tar.gz")
  file(MAKE_DIRECTORY "${_work}")
  vesk_verified_download("${VESK_HIGHS_SDIST_URL}" "${VESK_HIGHS_SDIST_SHA256}" "${_archive}"
                         "the highspy ${VESK_HIGHS_VERSION} source distribution for the HiGHS sources")

  file(REMOVE_RECURSE "${_work}/extract")
  file(ARCHIVE_EXTRACT INPUT "${_archive}" DESTINATION "${_work}/extract")
  set(_inner "${_work}/extract/highspy-${VESK_HIGHS_VERSION}")
  if(NOT EXISTS "${_inner}/highs/Highs.h")
    message(FATAL_ERROR "The highspy source distribution has no highs/Highs.h")
  endif()
  file(WRITE "${_inner}/.sdist-sha256" "${VESK_HIGHS_SDIST_SHA256}\n")

  _vesk_highs_cache_complete(_vesk_highs_cached)
  if(NOT _vesk_highs_cached)
    file(REMOVE_RECURSE "${VESK_HIGHS_SOURCE_DIR}")
    file(RENAME "${_inner}" "${VESK_HIGHS_SOURCE_DIR}" RESULT _renamed)
    if(NOT _renamed EQUAL 0)
      _vesk_highs_cache_complete(_vesk_highs_cached)
      if(NOT _vesk_highs_cached)
        message(FATAL_ERROR "Could not put the HiGHS sources into ${VESK_HIGHS_SOURCE_DIR}: ${_renamed}")
      endif()
    endif()
  endif()
  file(REMOVE_RECURSE "${_work}")
endif()

# The library proper: the solver's own source lists, compiled here with its C parts.
enable_language(C)
include(CheckCXXSourceCompiles)
# The solver's list file is read in a function so that its variables stay local.
function(_vesk_highs_sources result)
  include("${VESK_HIGHS_SOURCE_DIR}/cmake/sources.cmake")
  set(_sources)
  foreach(_source IN LISTS highs_sources cupdlp_sources ipx_sources basiclu_sources hipo_sources
                          factor_highs_sources hipo_util_sources)
    list(APPEND _sources "${VESK_HIGHS_SOURCE_DIR}/highs/${_source}")
  endforeach()
  list(APPEND _sources
    "${VESK_HIGHS_SOURCE_DIR}/extern/HighsExtrasApi.cpp"
    "${VESK_HIGHS_SOURCE_DIR}/extern/HighsExtrasExternalDeps.cpp")
  set(${result} "${_sources}" PARENT_SCOPE)
endfunction()
_vesk_highs_sources(VESK_HIGHS_SOURCES)

set(FAST_BUILD ON)
set(CUPDLP_CPU ON)
set(GITHASH "n/a")
string(REPLACE "." ";" _vesk_highs_parts "${VESK_HIGHS_VERSION}")
list(GET _vesk_highs_parts 0 HIGHS_VERSION_MAJOR)
list(GET _vesk_highs_parts 1 HIGHS_VERSION_MINOR)
list(GET _vesk_highs_parts 2 HIGHS_VERSION_PATCH)
check_cxx_source_compiles("#include <immintrin.h>
int main() { _mm_pause(); return 0; }" HIGHS_HAVE_MM_PAUSE)
check_cxx_source_compiles("int main() { unsigned int x = 5; unsigned long long y = __builtin_clz(x);
x = __builtin_clzll(y); return 0; }" HIGHS_HAVE_BUILTIN_CLZ)
set(_vesk_highs_config_dir "${CMAKE_CURRENT_BINARY_DIR}/highs_config")
configure_file("${VESK_HIGHS_SOURCE_DIR}/highs/HConfig.h.in" "${_vesk_highs_config_dir}/HConfig.h")

# A build of the library with the same sources, compilers and flags is taken from the per-user cache
# when there is one; otherwise it is compiled here and added to the cache.
include("${CMAKE_CURRENT_LIST_DIR}/LibraryCache.cmake")
file(GLOB_RECURSE _vesk_highs_inputs LIST_DIRECTORIES FALSE
     "${VESK_HIGHS_SOURCE_DIR}/highs/*" "${VESK_HIGHS_SOURCE_DIR}/extern/*")
list(SORT _vesk_highs_inputs)
vesk_library_cache_key(VESK_HIGHS_CACHE_KEY "highs ${VESK_HIGHS_VERSION} ${VESK_HIGHS_SDIST_SHA256}"
                       "${VESK_HIGHS_SOURCE_DIR}" "${CMAKE_CURRENT_LIST_FILE}" "${_vesk_highs_config_dir}/HConfig.h" ${_vesk_highs_inputs})
set(_vesk_highs_cached_library "${CMAKE_CURRENT_BINARY_DIR}/highs_cached/libhighs_static.a")
vesk_library_cache_fetch(_vesk_highs_from_cache "${VESK_HIGHS_CACHE_KEY}" "${_vesk_highs_cached_library}")

set(_vesk_highs_include_dirs "${_vesk_highs_config_dir}" "${VESK_HIGHS_SOURCE_DIR}/extern" "${VESK_HIGHS_SOURCE_DIR}/highs")
foreach(_dir interfaces io io/filereader ipm ipm/ipx ipm/basiclu lp_data mip model parallel pdlp pdlp/cupdlp
             pdlp/hipdlp presolve qpsolver simplex test_kkt util)
  if(IS_DIRECTORY "${VESK_HIGHS_SOURCE_DIR}/highs/${_dir}")
    list(APPEND _vesk_highs_include_dirs "${VESK_HIGHS_SOURCE_DIR}/highs/${_dir}")
  endif()
endforeach()
find_package(Threads REQUIRED)

if(_vesk_highs_from_cache)
  add_library(highs_static STATIC IMPORTED GLOBAL)
  set_target_properties(highs_static PROPERTIES IMPORTED_LOCATION "${_vesk_highs_cached_library}")
  target_include_directories(highs_static SYSTEM INTERFACE ${_vesk_highs_include_dirs})
  target_link_libraries(highs_static INTERFACE Threads::Threads)
  return()
endif()

add_library(highs_static STATIC ${VESK_HIGHS_SOURCES})
target_include_directories(highs_static SYSTEM PUBLIC ${_vesk_highs_include_dirs})
target_compile_definitions(highs_static PRIVATE HIGHS_EXTRAS_VERSION="${VESK_HIGHS_VERSION}")
set_target_properties(highs_static PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(highs_static PRIVATE -w)
target_link_libraries(highs_static PUBLIC Threads::Threads)
vesk_library_cache_store(highs_static "${VESK_HIGHS_CACHE_KEY}")
