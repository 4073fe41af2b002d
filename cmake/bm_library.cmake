# bm_library(<folder> [deps...]): the static library bm_<folder> from every
# source file in the calling folder.
function(bm_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(bm_${name} STATIC ${srcs})
  target_include_directories(bm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(bm_${name} PUBLIC ${ARGN})
  bm_use_pch(bm_${name} bm_pch_lib)
endfunction()
