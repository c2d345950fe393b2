/* The plugin frame: creation with its channel numbering, connection set-up, tear-down, exports. */
#include <elf.h>

#include <fstream>
#include <iterator>
#include <set>

#include "plugin_fixture.h"

using testing::ElementsAre;
using testing::IsEmpty;

using FrameTest = PluginTest;

TEST_F (FrameTest, CreateWithoutHostContextWarnsAndCallsNothing)
{
  EXPECT_EQ (plugin_create (nullptr), nullptr);
  EXPECT_THAT (fake::calls (), IsEmpty ());
  EXPECT_THAT (fake::log_texts (G_LOG_LEVEL_WARNING), ElementsAre ("Failed to create plugin: NULL argument"));
  EXPECT_EQ (fake::logs ().size (), 1u);
}

TEST_F (FrameTest, CreateFixesNumberingThenBindsTheHostAndInstallsCallbacks)
{
  fake::settings ().radar_channel = 1;
  plugin_ = plugin_create (&host_context_);
  ASSERT_NE (plugin_, nullptr);
  EXPECT_THAT (fake::calls (), ElementsAre ("kro_is_radar_channel_available", "dbus_init"));
  EXPECT_EQ (fake::last_host_context (), &host_context_);
  EXPECT_EQ (fake::base (), &plugin_->base);

  EXPECT_EQ (plugin_->base.service_up, reinterpret_cast<CorvanePluginServiceFunc> (radar_service_up));
  EXPECT_EQ (plugin_->base.service_down, reinterpret_cast<CorvanePluginServiceFunc> (radar_service_down));
  EXPECT_EQ (plugin_->base.handle_signal, reinterpret_cast<CorvanePluginSignalFunc> (radar_handle_signal));
  EXPECT_EQ (plugin_->registered, 0);
  EXPECT_EQ (plugin_->channel_count, 1);
  EXPECT_EQ (plugin_->reason_count, 0);
  EXPECT_EQ (plugin_->failure_status, nullptr);
  EXPECT_EQ (plugin_->states, nullptr);
  EXPECT_EQ (plugin_->contexts, nullptr);
  EXPECT_THAT (fake::logs (), IsEmpty ());
}

/* The radar channel number the utility library reports, and what channel index 1 publishes. */
struct Numbering {
  std::optional<int> radar_channel;
  int offset;
  int channel;
  int source;
};

class NumberingTest : public PluginTest, public testing::WithParamInterface<Numbering> {};

TEST_P (NumberingTest, PublishesChannelAndSourceFromTheRadarChannel)
{
  const Numbering &n = GetParam ();
  start (fake::status ({{"Saturation", 0, false}}), n.radar_channel);
  EXPECT_EQ (plugin_->channel_offset, n.offset);

  /* reason_count 1: the channel's failure event at 3, tampering at 4, scene change at 5. */
  const fake::Event *failure = fake::event_at_slot (3);
  const fake::Event *tampering = fake::event_at_slot (4);
  const fake::Event *scene = fake::event_at_slot (5);
  ASSERT_TRUE (failure && tampering && scene);
  EXPECT_EQ (failure->key ("channel")->int_value, n.channel);
  EXPECT_EQ (tampering->key ("channel")->int_value, n.channel);
  EXPECT_EQ (scene->key ("Source")->int_value, n.source);
  EXPECT_EQ (fake::event_at_slot (0)->key ("channel")->int_value, -1);
}

INSTANTIATE_TEST_SUITE_P (RadarChannels, NumberingTest,
                          testing::Values (Numbering{1, 0, 1, 0}, Numbering{3, 2, 3, 2},
                                           Numbering{std::nullopt, 1, 2, 1}));

TEST_F (FrameTest, InitializeSetsUpChannelOneWithTheServiceNamesAndThePassThrough)
{
  create ();
  EXPECT_EQ (plugin_initialize (plugin_, GSIZE_TO_POINTER (77)), 1);
  EXPECT_THAT (fake::calls (), ElementsAre ("setup_connection(1, com.brov.Radar1, /com/brov/Radar1, "
                                            "com.brov.Radar1, org.freedesktop.DBus.Properties, 77)"));
  EXPECT_THAT (fake::logs (), IsEmpty ());
}

TEST_F (FrameTest, InitializeReportsAFailedConnectionWithoutLogging)
{
  create ();
  fake::settings ().fail_connection_at = 1;
  EXPECT_EQ (plugin_initialize (plugin_, nullptr), 0);
  EXPECT_EQ (fake::calls ().size (), 1u);
  EXPECT_THAT (fake::logs (), IsEmpty ());
}

TEST_F (FrameTest, InitializeWithoutPluginWarnsAndCallsNothing)
{
  EXPECT_EQ (plugin_initialize (nullptr, nullptr), 0);
  EXPECT_THAT (fake::calls (), IsEmpty ());
  EXPECT_THAT (fake::log_texts (G_LOG_LEVEL_WARNING),
               ElementsAre ("Failed to initialize plugin: NULL argument"));
}

TEST_F (FrameTest, DestroyTearsTheHostBindingDownBeforeReleasingTheObject)
{
  create ();
  /* The fake's deinit reads the object: a release before it would show under the sanitizer. */
  plugin_destroy (plugin_);
  plugin_ = nullptr;
  EXPECT_THAT (fake::calls (), ElementsAre ("dbus_deinit"));
}

TEST_F (FrameTest, LogsCarryNoDomain)
{
  plugin_create (nullptr);
  plugin_initialize (nullptr, nullptr);
  ASSERT_EQ (fake::logs ().size (), 2u);
  for (const auto &line : fake::logs ())
    EXPECT_FALSE (line.has_domain) << line.message;
}

/* The defined symbols of an ELF shared object's dynamic symbol table, for one ELF class. */
template <typename Ehdr, typename Shdr, typename Sym>
static std::set<std::string> defined_dynamic_symbols (const std::string &image)
{
  std::set<std::string> names;
  if (image.size () < sizeof (Ehdr))
    return names;
  const auto *header = reinterpret_cast<const Ehdr *> (image.data ());
  const auto *sections = reinterpret_cast<const Shdr *> (image.data () + header->e_shoff);
  for (int i = 0; i < header->e_shnum; i++) {
    if (sections[i].sh_type != SHT_DYNSYM)
      continue;
    const char *strings = image.data () + sections[sections[i].sh_link].sh_offset;
    const auto *symbols = reinterpret_cast<const Sym *> (image.data () + sections[i].sh_offset);
    size_t count = sections[i].sh_size / sizeof (Sym);
    for (size_t s = 1; s < count; s++) {
      int binding = symbols[s].st_info >> 4; /* ELF32_ST_BIND and ELF64_ST_BIND alike */
      if (symbols[s].st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK))
        names.insert (strings + symbols[s].st_name);
    }
  }
  return names;
}

/* The same for the object at path, 32-bit (armhf) or 64-bit, in this machine's byte order: the test
 * runs on the architecture the plugin was built for. Anything else reads as no symbols at all. */
static std::set<std::string> dynamic_exports (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  std::string image ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
  const unsigned char own_order = G_BYTE_ORDER == G_LITTLE_ENDIAN ? ELFDATA2LSB : ELFDATA2MSB;
  if (image.size () < EI_NIDENT || image.compare (0, SELFMAG, ELFMAG) != 0 ||
      static_cast<unsigned char> (image[EI_DATA]) != own_order)
    return {};
  switch (image[EI_CLASS]) {
  case ELFCLASS32:
    return defined_dynamic_symbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym> (image);
  case ELFCLASS64:
    return defined_dynamic_symbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym> (image);
  default:
    return {};
  }
}

TEST (Exports, TheLibraryExportsExactlyItsElevenFunctions)
{
  EXPECT_THAT (dynamic_exports (RADAR_PLUGIN_PATH),
               testing::UnorderedElementsAre ("plugin_create", "plugin_initialize", "plugin_destroy",
                                              "radar_service_up", "radar_setup_event", "radar_handle_signal",
                                              "radar_send_failure_event", "radar_send_tampering_event",
                                              "radar_service_down", "radar_register_event",
                                              "radar_register_tampering_event"));
}
