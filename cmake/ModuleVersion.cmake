# velarv_module_version(<target> VERSION a.b.c.d DESCRIPTION "..." PRODUCT "..."
#                       ORIGINAL_FILENAME "...")
# Gives a deliverable its file version and build date: on Windows a VERSIONINFO resource
# (FileVersion in the "a, b, c, d" comma form), elsewhere the same texts compiled in, read
# back through os::ModuleFileVersion() and os::ModuleBuildDate().
function(velarv_module_version target)
    cmake_parse_arguments(V "" "VERSION;DESCRIPTION;PRODUCT;ORIGINAL_FILENAME" "" ${ARGN})
    # Implemented by the platform work.
endfunction()
