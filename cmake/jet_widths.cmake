# With one jet width per order (TARSEL_ALL_JET_WIDTHS OFF) the per-width
# instantiation units of the other widths compile to nothing but still parse
# their heavy headers; tarsel_drop_unused_widths(target) leaves them out of
# the target. Call it in the directory that made the target, after its last
# source is added.
function(tarsel_drop_unused_widths target)
  if(TARSEL_ALL_JET_WIDTHS)
    return()
  endif()
  # The engine's first-order widths other than 6; the fit keeps widths 6
  # and 9.
  set(engine "first_order_width_(7|9|1[0-7])\\.cpp$")
  set(fit "fit_width_(7|1[0-7])\\.cpp$")
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  foreach(source IN LISTS sources)
    if(source MATCHES "${engine}" OR source MATCHES "${fit}")
      continue()
    endif()
    list(APPEND kept ${source})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()
