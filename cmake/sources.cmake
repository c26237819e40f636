# Source lists shared by the host libraries and the firmware images, so both
# builds always compile the same driver files. Every file is named here: a
# file nobody listed never lands in a firmware image. One file a line, in
# order.
get_filename_component(ZYN_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

set(COMMON_SOURCES
  ${ZYN_ROOT}/common/device_path_services.cpp
  ${ZYN_ROOT}/common/devicepath_text.cpp
  ${ZYN_ROOT}/common/event_services.cpp
  ${ZYN_ROOT}/common/handle_services.cpp
  ${ZYN_ROOT}/common/pool_services.cpp
  ${ZYN_ROOT}/common/print_engine.cpp
  ${ZYN_ROOT}/common/print_status_text.cpp
  ${ZYN_ROOT}/common/table_services.cpp
  ${ZYN_ROOT}/common/variable_services.cpp
)

set(BOOTSELECT_SOURCES
  ${ZYN_ROOT}/bootselect/boot/boot_loop.cpp
  ${ZYN_ROOT}/bootselect/boot/boot_next_class.cpp
  ${ZYN_ROOT}/bootselect/boot/fast_boot_checks.cpp
  ${ZYN_ROOT}/bootselect/boot/fast_boot_consoles.cpp
  ${ZYN_ROOT}/bootselect/boot/fast_boot_gate.cpp
  ${ZYN_ROOT}/bootselect/boot/fast_boot_launch.cpp
  ${ZYN_ROOT}/bootselect/boot/fast_boot_path.cpp
  ${ZYN_ROOT}/bootselect/boot/fast_boot_records.cpp
  ${ZYN_ROOT}/bootselect/boot/fast_boot_storage.cpp
  ${ZYN_ROOT}/bootselect/boot/legacy_boot.cpp
  ${ZYN_ROOT}/bootselect/boot/legacy_device_order.cpp
  ${ZYN_ROOT}/bootselect/console/console_connect.cpp
  ${ZYN_ROOT}/bootselect/console/console_devices.cpp
  ${ZYN_ROOT}/bootselect/console/device_connect.cpp
  ${ZYN_ROOT}/bootselect/core/bds_entry.cpp
  ${ZYN_ROOT}/bootselect/core/closing_steps.cpp
  ${ZYN_ROOT}/bootselect/core/compact_print.cpp
  ${ZYN_ROOT}/bootselect/core/control_flow_table.cpp
  ${ZYN_ROOT}/bootselect/core/controller_services.cpp
  ${ZYN_ROOT}/bootselect/core/driver_state.cpp
  ${ZYN_ROOT}/bootselect/core/early_steps.cpp
  ${ZYN_ROOT}/bootselect/core/entry_point.cpp
  ${ZYN_ROOT}/bootselect/core/load_policy.cpp
  ${ZYN_ROOT}/bootselect/core/loader_start_time.cpp
  ${ZYN_ROOT}/bootselect/core/memory_type_information.cpp
  ${ZYN_ROOT}/bootselect/core/pcd_services.cpp
  ${ZYN_ROOT}/bootselect/core/setup_variable.cpp
  ${ZYN_ROOT}/bootselect/core/startup_steps.cpp
  ${ZYN_ROOT}/bootselect/core/status_code_services.cpp
  ${ZYN_ROOT}/bootselect/core/string_services.cpp
  ${ZYN_ROOT}/bootselect/options/boot_option_list.cpp
  ${ZYN_ROOT}/bootselect/options/boot_option_variables.cpp
  ${ZYN_ROOT}/bootselect/options/built_in_shell.cpp
  ${ZYN_ROOT}/bootselect/options/default_boot_order.cpp
  ${ZYN_ROOT}/bootselect/options/device_collection.cpp
  ${ZYN_ROOT}/bootselect/options/device_identity.cpp
  ${ZYN_ROOT}/bootselect/options/device_matching.cpp
  ${ZYN_ROOT}/bootselect/options/driver_sysprep_options.cpp
  ${ZYN_ROOT}/bootselect/options/load_option_format.cpp
  ${ZYN_ROOT}/bootselect/options/new_option_policy.cpp
  ${ZYN_ROOT}/bootselect/options/option_naming.cpp
  ${ZYN_ROOT}/bootselect/options/option_paths.cpp
  ${ZYN_ROOT}/bootselect/options/os_loader_options.cpp
  ${ZYN_ROOT}/bootselect/options/os_loader_paths.cpp
  ${ZYN_ROOT}/bootselect/options/os_loader_scan.cpp
  ${ZYN_ROOT}/bootselect/options/path_nodes.cpp
  ${ZYN_ROOT}/bootselect/options/shell_option.cpp
  ${ZYN_ROOT}/bootselect/platform/board_identity.cpp
  ${ZYN_ROOT}/bootselect/platform/chipset_console_hooks.cpp
  ${ZYN_ROOT}/bootselect/platform/controller_hooks.cpp
  ${ZYN_ROOT}/bootselect/platform/debug_print.cpp
  ${ZYN_ROOT}/bootselect/platform/device_class_hooks.cpp
  ${ZYN_ROOT}/bootselect/platform/fast_boot_connect_pci.cpp
  ${ZYN_ROOT}/bootselect/platform/graphics_output_hooks.cpp
  ${ZYN_ROOT}/bootselect/platform/secure_boot_setup.cpp
  ${ZYN_ROOT}/bootselect/platform/setup_hooks.cpp
  ${ZYN_ROOT}/bootselect/platform/trusted_device_hooks.cpp
  ${ZYN_ROOT}/bootselect/platform/usb_host_preparation.cpp
  ${ZYN_ROOT}/bootselect/resources/localized_strings.cpp
  ${ZYN_ROOT}/bootselect/resources/string_package.cpp
  ${ZYN_ROOT}/bootselect/resources/string_package_resource.cpp
  ${ZYN_ROOT}/bootselect/update/bios_guard_enabled.cpp
  ${ZYN_ROOT}/bootselect/update/bios_guard_paths.cpp
  ${ZYN_ROOT}/bootselect/update/bios_guard_update.cpp
  ${ZYN_ROOT}/bootselect/update/block_protection.cpp
  ${ZYN_ROOT}/bootselect/update/cache_maintenance.cpp
  ${ZYN_ROOT}/bootselect/update/capsule_processing.cpp
  ${ZYN_ROOT}/bootselect/update/flash_access_init.cpp
  ${ZYN_ROOT}/bootselect/update/flash_erase.cpp
  ${ZYN_ROOT}/bootselect/update/flash_interface.cpp
  ${ZYN_ROOT}/bootselect/update/flash_part_ops.cpp
  ${ZYN_ROOT}/bootselect/update/flash_parts.cpp
  ${ZYN_ROOT}/bootselect/update/flash_read.cpp
  ${ZYN_ROOT}/bootselect/update/flash_regions.cpp
  ${ZYN_ROOT}/bootselect/update/flash_startup.cpp
  ${ZYN_ROOT}/bootselect/update/flash_write.cpp
  ${ZYN_ROOT}/bootselect/update/spi_controller_setup.cpp
  ${ZYN_ROOT}/bootselect/update/spi_cycles.cpp
  ${ZYN_ROOT}/bootselect/update/spi_flash_state.cpp
  ${ZYN_ROOT}/bootselect/update/vscc.cpp
)

set(IMAGEAUTH_SOURCES
  ${ZYN_ROOT}/imageauth/auth_handlers.cpp
  ${ZYN_ROOT}/imageauth/decision_state.cpp
  ${ZYN_ROOT}/imageauth/deferred_images.cpp
  ${ZYN_ROOT}/imageauth/device_load_policy.cpp
  ${ZYN_ROOT}/imageauth/driver_state.cpp
  ${ZYN_ROOT}/imageauth/entry_point.cpp
  ${ZYN_ROOT}/imageauth/image_hash.cpp
  ${ZYN_ROOT}/imageauth/measure_handler.cpp
  ${ZYN_ROOT}/imageauth/origin_classify.cpp
  ${ZYN_ROOT}/imageauth/origin_firmware_areas.cpp
  ${ZYN_ROOT}/imageauth/origin_fv_tracking.cpp
  ${ZYN_ROOT}/imageauth/pe_validation.cpp
  ${ZYN_ROOT}/imageauth/security_protocols.cpp
  ${ZYN_ROOT}/imageauth/verification_arming.cpp
  ${ZYN_ROOT}/imageauth/verify_database.cpp
  ${ZYN_ROOT}/imageauth/verify_handler.cpp
  ${ZYN_ROOT}/imageauth/verify_records.cpp
  ${ZYN_ROOT}/imageauth/verify_time.cpp
)

set(HW_HOST_SOURCES
  ${ZYN_ROOT}/hw/host/hw_host.cpp
)

set(HW_FIRMWARE_SOURCES
  ${ZYN_ROOT}/hw/firmware/hw_firmware.cpp
)

# Helpers the compiler may emit calls to; the host gets them from its C library.
set(FIRMWARE_RUNTIME_SOURCES
  ${ZYN_ROOT}/common/firmware_runtime/compiler_helpers.cpp
)

# The freestanding signature verifier and the hash functions it uses: the
# firmware signature service and the host platform's --crypto firmware.
set(COMMON_CRYPTO_SOURCES
  ${ZYN_ROOT}/common/crypto/algorithms.cpp
  ${ZYN_ROOT}/common/crypto/bignum.cpp
  ${ZYN_ROOT}/common/crypto/chain.cpp
  ${ZYN_ROOT}/common/crypto/der.cpp
  ${ZYN_ROOT}/common/crypto/hash_regions.cpp
  ${ZYN_ROOT}/common/crypto/rsa.cpp
  ${ZYN_ROOT}/common/crypto/service.cpp
  ${ZYN_ROOT}/common/crypto/signed_data.cpp
  ${ZYN_ROOT}/common/crypto/verifier.cpp
  ${ZYN_ROOT}/common/crypto/x509.cpp
  ${ZYN_ROOT}/common/hash/sha.cpp
)
