# The PNG decoder and zlib compiled into the module as static, position-
# independent code, for wheels that must run without either library on the
# system. The sources are Debian's own archives of the versions Debian 12
# ships (the package libspng-dev builds from the same tarball, unpatched),
# checked by hash.
include(FetchContent)
enable_language(C)

FetchContent_Declare(morlu_zlib_source
  URL http://deb.debian.org/debian/pool/main/z/zlib/zlib_1.2.13.dfsg.orig.tar.bz2
  URL_HASH SHA256=71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1
  DOWNLOAD_EXTRACT_TIMESTAMP ON)
FetchContent_Declare(morlu_spng_source
  URL http://deb.debian.org/debian/pool/main/libs/libspng/libspng_0.7.3.orig.tar.gz
  URL_HASH SHA256=a50cadbe808ffda1a7fab17d145f52a23b163f34b3eb3696c7ecb5a52340fc1d
  DOWNLOAD_EXTRACT_TIMESTAMP ON)
FetchContent_GetProperties(morlu_zlib_source)
if(NOT morlu_zlib_source_POPULATED)
  FetchContent_Populate(morlu_zlib_source)
endif()
FetchContent_GetProperties(morlu_spng_source)
if(NOT morlu_spng_source_POPULATED)
  FetchContent_Populate(morlu_spng_source)
endif()

set(_z ${morlu_zlib_source_SOURCE_DIR})
add_library(morlu_zlib STATIC
  ${_z}/adler32.c ${_z}/compress.c ${_z}/crc32.c ${_z}/deflate.c ${_z}/inffast.c ${_z}/inflate.c
  ${_z}/inftrees.c ${_z}/trees.c ${_z}/uncompr.c ${_z}/zutil.c)
target_include_directories(morlu_zlib SYSTEM PUBLIC ${_z})
# zlib's own configure would find these; without them it falls back to
# slower or non-reentrant code paths.
target_compile_definitions(morlu_zlib PRIVATE HAVE_UNISTD_H HAVE_STDARG_H _LARGEFILE64_SOURCE=1)
set_target_properties(morlu_zlib PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
target_compile_options(morlu_zlib PRIVATE -w)

add_library(morlu_spng STATIC ${morlu_spng_source_SOURCE_DIR}/spng/spng.c)
target_include_directories(morlu_spng SYSTEM PUBLIC ${morlu_spng_source_SOURCE_DIR}/spng)
target_compile_definitions(morlu_spng PUBLIC SPNG_STATIC)
target_link_libraries(morlu_spng PUBLIC morlu_zlib)
set_target_properties(morlu_spng PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
target_compile_options(morlu_spng PRIVATE -w)
