/* The failure, tampering and scene-change declarations: key order, values, nice names, namespaces,
 * tags, slots, and the value callbacks. */
#include "plugin_fixture.h"

using testing::ElementsAre;
using testing::ElementsAreArray;

/* Declarations made directly, over tables laid out by hand for reason_count n. */
class DeclarationTest : public PluginTest {
protected:
  // Sets up the tables that a declaration needs without reading any status. Both hold 2 * n cells:
  // the first n for channel 1, the next n for ANY_CHANNEL, so with n = 3 reason 2 has cell 2 or
  // cell 5. Zeroed states make each disruption start as false. create () comes first, since it
  // makes the plugin and clears the calls recorded so far.
  void layout (int n, std::optional<int> radar_channel)
  {
    create (radar_channel);
    plugin_->reason_count = n;
    plugin_->states = g_new0 (int, 2 * n);
    plugin_->contexts = g_new0 (PropertyContext, 2 * n);
    expect_clean_ = false; /* nothing that the shut-down walks was stored */
  }
};

static std::vector<std::string> failure_declaration (int channel_value, const char *channel_nice, int reason,
                                                     const char *name, int id)
{
  // The whole sequence is compared, so an added, dropped or moved call fails the test. The
  // callback is set before the event is declared, and the declaration is freed last. A missing
  // nice name shows as the text "(null)", which is why callers pass that string.
  return {"new(0)",
          "add_key_value(channel, INT " + std::to_string (channel_value) + ")",
          std::string ("nice_names(channel, Channel Identifier, ") + channel_nice + ")",
          "add_key_value(reason, INT " + std::to_string (reason) + ")",
          std::string ("nice_names(reason, Reason Code, ") + name + ")",
          "add_key(disruption, BOOL)",
          "nice_names(disruption, Radar Data Disruption, (null))",
          "add_key_value(topic0, STRING Device)",
          "nice_names(topic0, (null), Device)",
          "add_key_value(topic1, STRING HardwareFailure)",
          "nice_names(topic1, (null), Hardware failure)",
          "add_key_value(topic2, STRING RadarFailure)",
          "nice_names(topic2, (null), Radar data failure)",
          "name_space(topic0, tns1)",
          "name_space(topic1, tnsbrov)",
          "name_space(topic2, tnsbrov)",
          "tag(channel, onvif-source)",
          "tag(reason, onvif-data)",
          "tag(disruption, onvif-data)",
          "set_property(disruption)",
          "declare -> " + std::to_string (id),
          "free"};
}

// The first four fields are the input; the other four are the channel value and nice name, the
// table cell and the slot expected from it.
struct FailureCase {
  int channel;
  int reason;
  int reason_count;
  std::optional<int> radar_channel;
  int channel_value;
  const char *channel_nice;
  int cell;
  int slot;
};

class FailureDeclarationTest : public DeclarationTest, public testing::WithParamInterface<FailureCase> {};

TEST_P (FailureDeclarationTest, DeclaresKeysInOrderUnderItsSlotWithItsContext)
{
  const FailureCase &c = GetParam ();
  layout (c.reason_count, c.radar_channel);
  // A start unlike any slot or cell used here, so that an id mistaken for one of them would show.
  fake::settings ().next_id = 40;

  EXPECT_TRUE (radar_register_event (plugin_, c.channel, c.reason, "Saturation"));

  EXPECT_THAT (fake::calls (), ElementsAreArray (failure_declaration (c.channel_value, c.channel_nice,
                                                                      c.reason, "Saturation", 40)));
  EXPECT_EQ (fake::slots (), (std::map<int, int>{{c.slot, 40}}));
  // The callback gets the address of the context inside the plugin's table, and the context leads
  // back to the plugin and the cell. The table must therefore stay in place for as long as the
  // event can be asked.
  EXPECT_EQ (plugin_->contexts[c.cell].plugin, plugin_);
  EXPECT_EQ (plugin_->contexts[c.cell].index, c.cell);
  EXPECT_EQ (fake::event_at_slot (c.slot)->key ("disruption")->user_data, &plugin_->contexts[c.cell]);
  EXPECT_THAT (fake::logs (), testing::IsEmpty ());
}

// For ANY_CHANNEL the slot is the reason itself; for channel 1 it is reason_count + 2 + reason, so
// 3 + 2 + 2 = 7 and 1 + 2 + 0 = 3. The declared value follows the radar channel: channel 1 stays 1
// when that is 1 and becomes 2 when none is reported, while ANY_CHANNEL stays -1 even with radar
// channel 5.
INSTANTIATE_TEST_SUITE_P (Channels, FailureDeclarationTest,
                          testing::Values (FailureCase{ANY_CHANNEL, 2, 3, 1, -1, "Any", 5, 2},
                                           FailureCase{1, 2, 3, 1, 1, "(null)", 2, 7},
                                           FailureCase{1, 2, 3, std::nullopt, 2, "(null)", 2, 7},
                                           FailureCase{1, 0, 1, 1, 1, "(null)", 0, 3},
                                           FailureCase{ANY_CHANNEL, 0, 1, 5, -1, "Any", 1, 0}));

TEST_F (DeclarationTest, DisruptionAnswersTheLiveStateCell)
{
  layout (3, 1);
  // Cell 2 belongs to channel 1, reason 2, whose event sits under slot 7. Changing it after the
  // declaration must change the answer, which shows that the callback reads the table and holds no
  // copy.
  plugin_->states[2] = 1;
  radar_register_event (plugin_, 1, 2, "Blockage");
  EXPECT_EQ (fake::ask (7, "disruption"), 1);
  plugin_->states[2] = 0;
  EXPECT_EQ (fake::ask (7, "disruption"), 0);
}

TEST_F (DeclarationTest, AnotherDeclarationForTheSameSlotReplacesTheId)
{
  layout (3, 1);
  radar_register_event (plugin_, 1, 2, "Blockage");
  radar_register_event (plugin_, 1, 2, "Blockage");
  // Ids count up from 1 here, so slot 7 ends with the id of the second declaration and there is
  // still one entry.
  EXPECT_EQ (fake::slots (), (std::map<int, int>{{7, 2}}));
}

TEST_F (DeclarationTest, ReasonNameIsTheValueNiceNameOfReason)
{
  layout (3, 1);
  radar_register_event (plugin_, 1, 0, "Interference");
  radar_register_event (plugin_, 1, 1, "Blockage");
  // With three reasons, channel 1 starts at slot 5, so reasons 0 and 1 are found under 5 and 6.
  EXPECT_EQ (fake::event_at_slot (5)->key ("reason")->value_nice_name, "Interference");
  EXPECT_EQ (fake::event_at_slot (6)->key ("reason")->value_nice_name, "Blockage");
}

TEST_F (DeclarationTest, TamperingAndSceneChangeDeclareInOrderUnderTheirSlots)
{
  layout (3, 1);
  // One call declares two events and takes two ids, 8 for the tampering notice and 9 for the scene
  // change.
  fake::settings ().next_id = 8;
  EXPECT_TRUE (radar_register_tampering_event (plugin_, 1, 1));
  EXPECT_THAT (
      fake::calls (),
      ElementsAre ("new(0)", "add_key_value(channel, INT 1)", "nice_names(channel, Channel, (null))",
                   "add_key_value(tampering, INT 1)", "nice_names(tampering, Tampering, (null))",
                   "add_key_value(topic0, STRING RadarSource)", "add_key_value(topic1, STRING Tampering)",
                   "nice_names(topic1, (null), Radar tampering)", "name_space(topic0, tns1)",
                   "name_space(topic1, tnsbrov)", "tag(channel, onvif-source)", "tag(tampering, onvif-data)",
                   "declare -> 8", "free",
                   // the scene-change event
                   "new(0)", "add_key_value(Source, INT 0)", "add_key(State, BOOL)",
                   "add_key_value(topic0, STRING VideoSource)",
                   "add_key_value(topic1, STRING GlobalSceneChange)",
                   "add_key_value(topic2, STRING AnalyticsService)", "name_space(topic0, tns1)",
                   "name_space(topic1, tns1)", "name_space(topic2, tns1)", "tag(topic1, isApplicationData)",
                   "tag(Source, onvif-source)", "tag(Source, wstype:tt:ReferenceToken)",
                   "tag(State, onvif-data)", "set_property(State)", "declare -> 9", "free"));
  // The slots follow those of the failures: 2 * 3 + 2 = 8 and 2 * 3 + 3 = 9. That the ids are
  // equal to them comes from next_id above.
  EXPECT_EQ (fake::slots (), (std::map<int, int>{{8, 8}, {9, 9}}));
  // Tampering is an integer with its value given at declaration, unlike State, a boolean answered
  // by a callback.
  EXPECT_EQ (fake::event_at_slot (8)->key ("tampering")->type, EVENT_VALUE_INT);
}

TEST_F (DeclarationTest, TamperingStartsFromTheGivenStateAndSourceFollowsTheOffset)
{
  layout (3, std::nullopt);
  radar_register_tampering_event (plugin_, 1, 0);
  // With no radar channel reported, channel 1 is declared as 2. Source counts from zero and is one
  // less, 1 here and 0 in the test above.
  EXPECT_EQ (fake::event_at_slot (8)->key ("channel")->int_value, 2);
  EXPECT_EQ (fake::event_at_slot (8)->key ("tampering")->int_value, 0);
  EXPECT_EQ (fake::event_at_slot (9)->key ("Source")->int_value, 1);
}

/* The scene-change "State" used to answer from a table nothing wrote: always false. */
TEST_F (DeclarationTest, SceneChangeStateAnswersTheDeclaredState)
{
  layout (3, 1);
  radar_register_tampering_event (plugin_, 1, 1);
  EXPECT_EQ (fake::ask (9, "State"), 1);
  // Registering again puts the new event under slot 9, so the next question reaches that one and
  // gets the state passed last.
  radar_register_tampering_event (plugin_, 1, 0);
  EXPECT_EQ (fake::ask (9, "State"), 0);
}
