# The fuzz targets: fuzz/targets/<name>.cpp, seeds and regression inputs in fuzz/corpus/<name>/.
set(QV_FUZZ_TARGETS
  modbus_rtu_reply
  modbus_late_replies
  canfd_modbus_reply
  zulm_frame
  zulm_stream
  proto_payload
  proto_forms
  can_multi_frame
  touch_train
  zqwl_stream
  dfu_reply
  dfu_scan
  dfu_image
  register_text
  nermont_bulk
)
