/* The slice of the Redis module ABI that our test search module uses.
 *
 * redis-server hands RedisModule_OnLoad a context whose first field is the server's GetApi
 * function; every other API entry is looked up by its name ("RedisModule_Call", ...) through it
 * and kept in a function pointer of the same name. redis_module_init() does those look-ups and
 * registers the module. Only what search_module.c calls is declared here; the constants match
 * the values of the server's own module header (API version 1, RESP2 call replies).
 *
 * Include from exactly one translation unit: the pointers are file-local. */
#ifndef ORVANE_REDIS_MODULE_API_H
#define ORVANE_REDIS_MODULE_API_H

#include <stddef.h>

#define REDISMODULE_OK 0
#define REDISMODULE_ERR 1
#define REDISMODULE_APIVER_1 1

/* Array length announced after the elements were written (RedisModule_ReplySetArrayLength). */
#define REDISMODULE_POSTPONED_ARRAY_LEN -1

/* Types of a RedisModule_Call reply in its RESP2 form. */
#define REDISMODULE_REPLY_UNKNOWN -1
#define REDISMODULE_REPLY_STRING 0
#define REDISMODULE_REPLY_ERROR 1
#define REDISMODULE_REPLY_INTEGER 2
#define REDISMODULE_REPLY_ARRAY 3
#define REDISMODULE_REPLY_NULL 4

typedef struct RedisModuleCtx RedisModuleCtx;
typedef struct RedisModuleString RedisModuleString;
typedef struct RedisModuleCallReply RedisModuleCallReply;

typedef int (*RedisModuleCmdFunc)(RedisModuleCtx *ctx, RedisModuleString **argv, int argc);

static int (*RedisModule_GetApi)(const char *name, void *function_pointer);

static void (*RedisModule_SetModuleAttribs)(RedisModuleCtx *ctx, const char *name, int version,
                                            int api_version);
static int (*RedisModule_IsModuleNameBusy)(const char *name);
static int (*RedisModule_CreateCommand)(RedisModuleCtx *ctx, const char *name,
                                        RedisModuleCmdFunc command, const char *flags,
                                        int first_key, int last_key, int key_step);

static const char *(*RedisModule_StringPtrLen)(const RedisModuleString *string, size_t *length);

static int (*RedisModule_WrongArity)(RedisModuleCtx *ctx);
static int (*RedisModule_ReplyWithError)(RedisModuleCtx *ctx, const char *error);
static int (*RedisModule_ReplyWithSimpleString)(RedisModuleCtx *ctx, const char *text);
static int (*RedisModule_ReplyWithStringBuffer)(RedisModuleCtx *ctx, const char *bytes,
                                                size_t length);
static int (*RedisModule_ReplyWithLongLong)(RedisModuleCtx *ctx, long long value);
static int (*RedisModule_ReplyWithDouble)(RedisModuleCtx *ctx, double value);
static int (*RedisModule_ReplyWithArray)(RedisModuleCtx *ctx, long length);
static void (*RedisModule_ReplySetArrayLength)(RedisModuleCtx *ctx, long length);

/* Format letters: "c" a C string, "b" a byte buffer followed by its size_t length. */
static RedisModuleCallReply *(*RedisModule_Call)(RedisModuleCtx *ctx, const char *command,
                                                 const char *format, ...);
static void (*RedisModule_FreeCallReply)(RedisModuleCallReply *reply);
static int (*RedisModule_CallReplyType)(RedisModuleCallReply *reply);
static size_t (*RedisModule_CallReplyLength)(RedisModuleCallReply *reply);
static RedisModuleCallReply *(*RedisModule_CallReplyArrayElement)(RedisModuleCallReply *reply,
                                                                  size_t index);
static const char *(*RedisModule_CallReplyStringPtr)(RedisModuleCallReply *reply, size_t *length);

/* Resolves every pointer above and registers the module under `name`. Returns REDISMODULE_ERR
 * when the server lacks an entry or already has a module of that name. */
static int redis_module_init(RedisModuleCtx *ctx, const char *name, int version, int api_version) {
  /* The server's context starts with its GetApi function: that is the whole bootstrap. */
  void *get_api = ((void **)ctx)[0];
  RedisModule_GetApi = (int (*)(const char *, void *))get_api;

#define ORVANE_RESOLVE(entry)                                                          \
  if (RedisModule_GetApi("RedisModule_" #entry, (void *)&RedisModule_##entry) != \
      REDISMODULE_OK)                                                                  \
    return REDISMODULE_ERR;

  ORVANE_RESOLVE(SetModuleAttribs)
  ORVANE_RESOLVE(IsModuleNameBusy)
  ORVANE_RESOLVE(CreateCommand)
  ORVANE_RESOLVE(StringPtrLen)
  ORVANE_RESOLVE(WrongArity)
  ORVANE_RESOLVE(ReplyWithError)
  ORVANE_RESOLVE(ReplyWithSimpleString)
  ORVANE_RESOLVE(ReplyWithStringBuffer)
  ORVANE_RESOLVE(ReplyWithLongLong)
  ORVANE_RESOLVE(ReplyWithDouble)
  ORVANE_RESOLVE(ReplyWithArray)
  ORVANE_RESOLVE(ReplySetArrayLength)
  ORVANE_RESOLVE(Call)
  ORVANE_RESOLVE(FreeCallReply)
  ORVANE_RESOLVE(CallReplyType)
  ORVANE_RESOLVE(CallReplyLength)
  ORVANE_RESOLVE(CallReplyArrayElement)
  ORVANE_RESOLVE(CallReplyStringPtr)
#undef ORVANE_RESOLVE

  if (RedisModule_IsModuleNameBusy(name)) return REDISMODULE_ERR;
  RedisModule_SetModuleAttribs(ctx, name, version, api_version);
  return REDISMODULE_OK;
}

#endif
