/* The fixture of the event library's tests: a producer writing to a memory stream, and the failure
 * event declared as the plugin declares it. */
#pragma once

#include "event_producer.h"
#include "records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

/* Supplies tests with an in-memory output stream, a producer created on first use and a ready-made
   failure event. The event's disruption value comes from a callback that reads an Answer, so a
   test changes the value through that struct and counts how often it was asked for. What the
   producer writes is read back as lines from the same stream. */
struct Answer {
  int value;
  int asked;
};

inline gboolean answer_disruption (EventValueRequest *request, gpointer user_data)
{
  Answer *answer = static_cast<Answer *> (user_data);
  answer->asked++;
  /* The int is passed by address, so a test that changes value later gets the new one at the next
     request. */
  return event_set_value (request, "disruption", &answer->value);
}

class EventsysTest : public testing::Test {
protected:
  void SetUp () override { output_ = G_MEMORY_OUTPUT_STREAM (g_memory_output_stream_new_resizable ()); }

  void TearDown () override
  {
    /* The producer writes to the stream, so it goes first and the stream after it. */
    event_producer_free (producer_);
    g_clear_object (&output_);
  }

  /* The format counts only on the call that creates the producer; a test wanting text must ask for
     it before declaring anything. */
  EventProducer *producer (EventFormat format = EVENT_FORMAT_JSON)
  {
    if (producer_ == nullptr)
      producer_ = event_producer_new (G_OUTPUT_STREAM (output_), format);
    return producer_;
  }

  /* The failure event as the plugin declares it; the caller's storage ends with the call. */
  int declare_failure_event (Answer *answer, const char *reason_name = "Saturation")
  {
    int channel = 2;
    int reason = 3;
    EventDeclaration *d = event_declaration_new (0);
    event_declaration_add_key_value (d, "channel", &channel, EVENT_VALUE_INT);
    event_declaration_set_nice_names (d, "channel", "Channel Identifier", nullptr);
    event_declaration_add_key_value (d, "reason", &reason, EVENT_VALUE_INT);
    event_declaration_set_nice_names (d, "reason", "Reason Code", reason_name);
    /* Declared without a value: the callback set below supplies it. */
    event_declaration_add_key (d, "disruption", EVENT_VALUE_BOOL);
    event_declaration_add_key_value (d, "topic0", "Device", EVENT_VALUE_STRING);
    event_declaration_add_key_value (d, "topic1", "HardwareFailure", EVENT_VALUE_STRING);
    event_declaration_add_key_value (d, "topic2", "RadarFailure", EVENT_VALUE_STRING);
    event_declaration_set_name_space (d, "topic0", "tns1");
    event_declaration_set_name_space (d, "topic1", "tnsbrov");
    event_declaration_set_name_space (d, "topic2", "tnsbrov");
    event_declaration_add_key_tag (d, "channel", "onvif-source");
    event_declaration_add_key_tag (d, "reason", "onvif-data");
    event_declaration_add_key_tag (d, "disruption", "onvif-data");
    event_declaration_set_property (d, "disruption", answer_disruption, answer);
    int id = event_producer_declare (producer (), d);
    /* Overwritten after the declaration, so a library that kept the pointers would show 99 instead
       of 2 and 3 in its records. */
    channel = 99;
    reason = 99;
    event_declaration_free (d);
    return id;
  }

  std::vector<std::string> lines () { return test_support::lines_of (output_); }

  GMemoryOutputStream *output_ = nullptr;
  EventProducer *producer_ = nullptr;
};
