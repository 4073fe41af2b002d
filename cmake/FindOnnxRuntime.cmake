# ONNX Runtime as scripts/install-deps unpacks it from its npm package:
# ${BRINDLEMOOR_DEPS_DIR}/onnxruntime/{lib/libonnxruntime.so.1,include/}.
# Defines the imported target OnnxRuntime::OnnxRuntime and OnnxRuntime_FOUND.
find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_c_api.h
          PATHS ${BRINDLEMOOR_DEPS_DIR}/onnxruntime/include NO_DEFAULT_PATH)
find_file(OnnxRuntime_LIBRARY libonnxruntime.so.1
          PATHS ${BRINDLEMOOR_DEPS_DIR}/onnxruntime/lib NO_DEFAULT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR)
if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::OnnxRuntime)
  add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    IMPORTED_LOCATION ${OnnxRuntime_LIBRARY}
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${OnnxRuntime_INCLUDE_DIR})
endif()
