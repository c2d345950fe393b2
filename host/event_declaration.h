/* The event library of the device's event system, as the plugin calls it. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Value type codes: how the value behind an address is read. */
enum {
  EVENT_VALUE_INT = 1,    /* address of a signed 32-bit int */
  EVENT_VALUE_BOOL = 2,   /* address of a signed 32-bit int holding 0 or 1 */
  EVENT_VALUE_STRING = 4, /* address of a NUL-terminated string */
};

typedef struct _EventDeclaration EventDeclaration;
typedef struct _EventProducer EventProducer;
/* Handed to a value callback for the duration of one value request. */
typedef struct _EventValueRequest EventValueRequest;

/* Answers a request with event_set_value() and returns what that returned. */
typedef gboolean (*EventValueCallback) (EventValueRequest *request, gpointer user_data);

EventDeclaration *event_declaration_new (int flags);
void event_declaration_free (EventDeclaration *declaration);

/* Every string and value is copied; the caller's storage may go right after the call. */
void event_declaration_add_key_value (EventDeclaration *declaration, const char *key, gconstpointer value,
                                      int type);
void event_declaration_add_key (EventDeclaration *declaration, const char *key, int type);
/* Either nice name may be NULL: no such text. */
void event_declaration_set_nice_names (EventDeclaration *declaration, const char *key,
                                       const char *key_nice_name, const char *value_nice_name);
void event_declaration_set_name_space (EventDeclaration *declaration, const char *key,
                                       const char *name_space);
void event_declaration_add_key_tag (EventDeclaration *declaration, const char *key, const char *tag);
/* The callback may be called at any time while the declared event lives, until it is withdrawn. */
void event_declaration_set_property (EventDeclaration *declaration, const char *key,
                                     EventValueCallback callback, gpointer user_data);

/* Declares the event; the declaration may be freed right after. Returns the declaration id. */
int event_producer_declare (EventProducer *producer, EventDeclaration *declaration);

/* Called from a value callback only: the value is read through the address during the call. */
gboolean event_set_value (EventValueRequest *request, const char *key, gconstpointer value);

G_END_DECLS
