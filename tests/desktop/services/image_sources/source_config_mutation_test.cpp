// The stored configurations that the main screen hands back to its sources at
// start-up, mutated: the folder source reads them or fails with
// JsonFieldError (the main screen logs that), and the screenshot source reads
// any map, falling back to its defaults; neither crashes.

#include "tests/support/json_mutations.h"
#include "tests/support/run_task.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(StoredSourceConfigs, MutatedConfigsAreReadOrRefusedCleanly)
{
    const Json folders = Json::parse(R"({"folders":[{"path":"/p/Trips","label":"Trips","includeSubfolders":false,)"
                                     R"("subfoldersChosen":true},{"path":"/p/Home"}]})");
    for (const auto& m : tavelo::testing::jsonMutations(folders)) {
        const std::optional<Json> parsed = parseJson(m.text);
        if (!parsed)
            continue; // refused by the main screen's parse before configure
        MultiFolderSource source;
        try {
            runTask(source.configure(*parsed));
            dumpJson(source.getConfig());
        } catch (const JsonFieldError&) {
        }
    }

    const Json screenshots = Json::parse(R"({"urls":[{"url":"https://example.com/a","label":"A"}],"width":1600,)"
                                         R"("height":1200,"wait_ms":3000,"zoom":1.5,"boost_contrast":true})");
    for (const auto& m : tavelo::testing::jsonMutations(screenshots)) {
        const std::optional<Json> parsed = parseJson(m.text);
        if (!parsed)
            continue;
        WebScreenshotSource source;
        EXPECT_NO_THROW(runTask(source.configure(*parsed))) << m.label;
        dumpJson(source.getConfig());
        source.description();
    }
}
