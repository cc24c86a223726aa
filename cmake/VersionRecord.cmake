# volo_add_version_record(target): builds the version record into target.
function(volo_add_version_record target)
endfunction()
