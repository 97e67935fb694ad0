# Provides ONNX Runtime's C API header (onnxruntime_c_api.h, API version 21) for the engine's native
# inference. Neither the onnxruntime wheel nor Debian 12 ships it; Debian 13's libonnxruntime-dev
# package does. The package is downloaded at configure time (pinned URL and SHA-256), and the header
# is extracted into <source root>/build/onnxruntime-<version>/include, cached there for every build
# directory. The cache counts as complete only when its stamp names the expected SHA-256; the header
# is staged beside the cache and moved into place in one rename.
#
# The engine never links ONNX Runtime: it opens the library with dlopen at run time. So a failed
# download is not fatal: VESK_ONNXRUNTIME_INCLUDE_DIR is then left empty and the engine is built
# without native inference (its functions report that onnxruntime is not available).
# -DVESK_ONNXRUNTIME=OFF skips the download and builds that way on purpose.
include("${CMAKE_CURRENT_LIST_DIR}/VerifiedDownload.cmake")
option(VESK_ONNXRUNTIME "Build native inference against ONNX Runtime's C API header" ON)
set(VESK_ONNXRUNTIME_HEADER_VERSION "1.21.0")
set(VESK_ONNXRUNTIME_DEB_URL
    "https://deb.debian.org/debian/pool/main/o/onnxruntime/libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb")
set(VESK_ONNXRUNTIME_DEB_SHA256 "14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08")

set(_vesk_ort_cache "${PROJECT_SOURCE_DIR}/build/onnxruntime-${VESK_ONNXRUNTIME_HEADER_VERSION}/include")
set(_vesk_ort_stamp "${_vesk_ort_cache}/.deb-sha256")
set(VESK_ONNXRUNTIME_INCLUDE_DIR "")

function(_vesk_ort_cache_complete result)
  vesk_stamped_cache_complete(_complete "${_vesk_ort_stamp}" "${VESK_ONNXRUNTIME_DEB_SHA256}"
                              "${_vesk_ort_cache}/onnxruntime_c_api.h")
  set(${result} ${_complete} PARENT_SCOPE)
endfunction()

# Downloads the package and moves its header into the cache; sets `reason_var` to why it could not.
function(_vesk_ort_fetch_header reason_var)
  get_filename_component(_parent "${_vesk_ort_cache}" DIRECTORY)
  file(MAKE_DIRECTORY "${_parent}")
  set(_archive "${_parent}/libonnxruntime-dev.deb")
  set(_staging "${_parent}/staging")
  vesk_try_verified_download("${VESK_ONNXRUNTIME_DEB_URL}" "${VESK_ONNXRUNTIME_DEB_SHA256}" "${_archive}"
                             "the ONNX Runtime C API header package" _reason)
  if(NOT _reason STREQUAL "")
    set(${reason_var} "${_reason}" PARENT_SCOPE)
    return()
  endif()
  file(REMOVE_RECURSE "${_staging}")
  file(MAKE_DIRECTORY "${_staging}/deb" "${_staging}/data" "${_staging}/include")
  # A .deb is an ar archive holding data.tar.<compression>; the header lies under usr/include/onnxruntime.
  file(ARCHIVE_EXTRACT INPUT "${_archive}" DESTINATION "${_staging}/deb")
  file(GLOB _data "${_staging}/deb/data.tar.*")
  if(_data STREQUAL "")
    set(${reason_var} "the package holds no data archive" PARENT_SCOPE)
    return()
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_data}" DESTINATION "${_staging}/data" PATTERNS "*onnxruntime_c_api.h")
  set(_header "${_staging}/data/usr/include/onnxruntime/onnxruntime_c_api.h")
  if(NOT EXISTS "${_header}")
    set(${reason_var} "the package holds no onnxruntime_c_api.h" PARENT_SCOPE)
    return()
  endif()
  file(COPY "${_header}" DESTINATION "${_staging}/include")
  file(WRITE "${_staging}/include/.deb-sha256" "${VESK_ONNXRUNTIME_DEB_SHA256}\n")
  file(REMOVE_RECURSE "${_vesk_ort_cache}")
  file(RENAME "${_staging}/include" "${_vesk_ort_cache}")
  file(REMOVE_RECURSE "${_staging}")
  file(REMOVE "${_archive}")
  set(${reason_var} "" PARENT_SCOPE)
endfunction()

if(VESK_ONNXRUNTIME)
  _vesk_ort_cache_complete(_vesk_ort_cached)
  if(NOT _vesk_ort_cached)
    _vesk_ort_fetch_header(_vesk_ort_reason)
    if(NOT _vesk_ort_reason STREQUAL "")
      message(WARNING "The ONNX Runtime C API header could not be fetched (${_vesk_ort_reason}); the engine is "
                      "built without native inference.")
    endif()
    _vesk_ort_cache_complete(_vesk_ort_cached)
  endif()
  if(_vesk_ort_cached)
    set(VESK_ONNXRUNTIME_INCLUDE_DIR "${_vesk_ort_cache}")
    message(STATUS "ONNX Runtime C API header: ${VESK_ONNXRUNTIME_INCLUDE_DIR}")
  endif()
endif()
