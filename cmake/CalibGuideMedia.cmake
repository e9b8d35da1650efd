# The calibration guide's pictures and animations. tools/guidemedia draws
# them once into ZELORA_CALIB_GUIDE_DIR; every program that shows the guide
# gets a copy under its factory root (assets/factory beside the program), in
# the "calib_guide" folder where the calibration steps name them.
set(ZELORA_CALIB_GUIDE_DIR ${CMAKE_BINARY_DIR}/calib_guide_media)
set(ZELORA_CALIB_GUIDE_NAMES
    open_static.png fist_static.png repeated_fist.gif thumb_motion.gif
    pinch_thumb_index.jpg pinch_thumb_middle.png pinch_thumb_ring.png pinch_thumb_pinky.png)
set(ZELORA_CALIB_GUIDE_FILES)
foreach(name IN LISTS ZELORA_CALIB_GUIDE_NAMES)
  list(APPEND ZELORA_CALIB_GUIDE_FILES ${ZELORA_CALIB_GUIDE_DIR}/${name})
endforeach()

# zelora_lay_out_calib_guide(<target>): copies the guide files into
# assets/factory/calib_guide beside the program, before it is built.
function(zelora_lay_out_calib_guide target)
  if(NOT TARGET ${target} OR NOT TARGET calib_guide_media)
    return()
  endif()
  get_target_property(out ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT out)
    get_target_property(out ${target} BINARY_DIR)
  endif()
  set(dir ${out}/assets/factory/calib_guide)
  set(copies)
  foreach(name IN LISTS ZELORA_CALIB_GUIDE_NAMES)
    list(APPEND copies ${dir}/${name})
  endforeach()
  add_custom_command(OUTPUT ${copies}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${ZELORA_CALIB_GUIDE_FILES} ${dir}
    DEPENDS ${ZELORA_CALIB_GUIDE_FILES}
    COMMENT "Calibration guide media beside ${target}"
    VERBATIM)
  add_custom_target(${target}_calib_guide DEPENDS ${copies})
  add_dependencies(${target}_calib_guide calib_guide_media)
  add_dependencies(${target} ${target}_calib_guide)
endfunction()
