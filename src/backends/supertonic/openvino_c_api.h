/* The part of the OpenVINO C interface this program calls, declared by us from the runtime's
 * published C API reference (2025 releases). The runtime is opened with dlopen and every entry
 * point is looked up by name, so nothing here is linked; the declarations only give the function
 * pointer types. The test stand-in is compiled against this same header, so a signature that
 * differs from what the program calls does not compile there.
 *
 * What a wrong declaration would break on a real runtime, and therefore worth stating:
 *  - element codes: from 2025.1 on F32 is 4 and I64 is 10 (older runtimes numbered them 5 and 11);
 *  - ov_core_set_property is variadic, one key and one value (C strings) per call here;
 *  - ov_core_compile_model takes the count of variadic property arguments before its result;
 *  - ov_tensor_create takes the shape record by value;
 *  - property strings are released with ov_free, output tensors with ov_tensor_free and shapes
 *    read from a tensor with ov_shape_free. */
#ifndef KESTRUNE_OPENVINO_C_API_H
#define KESTRUNE_OPENVINO_C_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  KESTRUNE_OV_OK = 0,
  KESTRUNE_OV_GENERAL_ERROR = -1,
  KESTRUNE_OV_NOT_IMPLEMENTED = -2,
  KESTRUNE_OV_NOT_FOUND = -5,
  KESTRUNE_OV_INVALID_C_PARAM = -14,
} ov_status_e;

/* Only the two codes this program creates tensors with; the numbering is that of 2025.1+. */
typedef enum {
  KESTRUNE_OV_ELEMENT_F32 = 4,
  KESTRUNE_OV_ELEMENT_I64 = 10,
} ov_element_type_e;

typedef struct ov_core ov_core_t;
typedef struct ov_model ov_model_t;
typedef struct ov_compiled_model ov_compiled_model_t;
typedef struct ov_infer_request ov_infer_request_t;
typedef struct ov_tensor ov_tensor_t;

typedef struct {
  const char* buildNumber;
  const char* description;
} ov_version_t;

typedef struct {
  char** devices;
  size_t size;
} ov_available_devices_t;

typedef struct {
  int64_t rank;
  int64_t* dims;
} ov_shape_t;

typedef struct {
  int64_t min;
  int64_t max;
} ov_dimension_t;

typedef ov_dimension_t ov_rank_t;

typedef struct {
  ov_rank_t rank;
  ov_dimension_t* dims;
} ov_partial_shape_t;

ov_status_e ov_get_openvino_version(ov_version_t* version);
void ov_version_free(ov_version_t* version);

ov_status_e ov_core_create_with_config(const char* xml_config_file, ov_core_t** core);
void ov_core_free(ov_core_t* core);
ov_status_e ov_core_get_available_devices(const ov_core_t* core, ov_available_devices_t* devices);
void ov_available_devices_free(ov_available_devices_t* devices);
ov_status_e ov_core_set_property(const ov_core_t* core, const char* device_name, ...);

ov_status_e ov_core_read_model_from_memory_buffer(const ov_core_t* core, const char* model_str,
                                                  const size_t str_size, const ov_tensor_t* weights,
                                                  ov_model_t** model);
void ov_model_free(ov_model_t* model);

ov_status_e ov_partial_shape_create_static(const int64_t rank, const int64_t* dims,
                                           ov_partial_shape_t* partial_shape_obj);
void ov_partial_shape_free(ov_partial_shape_t* partial_shape);
ov_status_e ov_model_reshape(const ov_model_t* model, const char** tensor_names,
                             const ov_partial_shape_t* partial_shapes, size_t size);

ov_status_e ov_core_compile_model(const ov_core_t* core, const ov_model_t* model,
                                  const char* device_name, const size_t property_args_size,
                                  ov_compiled_model_t** compiled_model, ...);
void ov_compiled_model_free(ov_compiled_model_t* compiled_model);
ov_status_e ov_compiled_model_get_property(const ov_compiled_model_t* compiled_model,
                                           const char* property_key, char** property_value);
ov_status_e ov_compiled_model_create_infer_request(const ov_compiled_model_t* compiled_model,
                                                   ov_infer_request_t** infer_request);
void ov_infer_request_free(ov_infer_request_t* infer_request);

ov_status_e ov_shape_create(const int64_t rank, const int64_t* dims, ov_shape_t* shape);
ov_status_e ov_shape_free(ov_shape_t* shape);
ov_status_e ov_tensor_create(const ov_element_type_e type, const ov_shape_t shape,
                             ov_tensor_t** tensor);
ov_status_e ov_tensor_data(const ov_tensor_t* tensor, void** data);
ov_status_e ov_tensor_get_byte_size(const ov_tensor_t* tensor, size_t* byte_size);
ov_status_e ov_tensor_get_shape(const ov_tensor_t* tensor, ov_shape_t* shape);
void ov_tensor_free(ov_tensor_t* tensor);

ov_status_e ov_infer_request_set_tensor(ov_infer_request_t* infer_request, const char* tensor_name,
                                        const ov_tensor_t* tensor);
ov_status_e ov_infer_request_infer(ov_infer_request_t* infer_request);
ov_status_e ov_infer_request_get_tensor(const ov_infer_request_t* infer_request,
                                        const char* tensor_name, ov_tensor_t** tensor);

const char* ov_get_last_err_msg(void);
void ov_free(const char* content);

#ifdef __cplusplus
}
#endif

#endif
