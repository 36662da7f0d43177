"""The facts planted in the question sets of sets.py, with their questions.

Each fact is one sentence, planted once in one document of its set. Its
"paraphrase" asks for it with none of its rare words; its "own_words"
question asks with them.
"""

from __future__ import annotations

from typing import NamedTuple


class Fact(NamedTuple):
    fact: str
    paraphrase: str
    own_words: str


GOLD_DESK = [Fact(*f) for f in (
    ("A fire at a refinery in Ticino halted deliveries of kilobars to Zurich vaults for two days.",
     "When did a blaze at a Swiss plant interrupt shipments of small bullion bars?",
     "Which note says the Ticino refinery fire halted kilobar deliveries?"),
    ("The Reserve Bank of India repatriated 100 tonnes of its holdings from London vaults to Mumbai.",
     "Which day reports a South Asian central bank bringing its stock of metal home from England?",
     "When did the Reserve Bank of India repatriate its holdings from London to Mumbai?"),
    ("A margin hike by the exchange lifted initial requirements on the benchmark contract by 12 "
     "percent, forcing some leveraged longs out.",
     "When did the futures venue raise collateral demands so that bulls using borrowed money had "
     "to sell?",
     "Which day had the exchange's margin hike on initial requirements?"),
    ("Our desk's stop under 2,480 was triggered by a flash crash in thin Sunday trading.",
     "When did a sudden plunge during the quiet weekend session take out our protective exit order?",
     "When was our stop hit by the Sunday flash crash?"),
    ("Turkish households were reported to be selling jewellery back to dealers as the lira "
     "stabilised.",
     "When were families in Anatolia said to be returning rings and necklaces to shops because "
     "their currency calmed?",
     "Which journal mentions Turkish households selling jewellery as the lira stabilised?"),
    ("A coin shortage at the mint meant American Eagle premiums doubled over spot.",
     "When did the national producer of legal-tender one-ounce pieces run out, so dealers charged "
     "far more over the metal price?",
     "When did American Eagle premiums double because of a mint shortage?"),
    ("A large investment bank raised its year-end forecast to 2,700 and called the metal its "
     "favourite commodity trade.",
     "When did a Wall Street firm lift its December price call and name bullion its top pick "
     "among raw materials?",
     "Which day did a bank raise its year-end forecast to 2,700 and call it the favourite "
     "commodity trade?"),
    ("Smugglers in Peru were caught moving unrefined dore through the Bolivian border.",
     "When were traffickers in South America arrested taking raw mine output across a frontier?",
     "When were smugglers caught moving dore across the Bolivian border from Peru?"),
    ("The Chinese import quota was renewed for domestic banks after a two-month pause.",
     "When did Beijing let its lenders bring in metal from abroad again after a break?",
     "When was the Chinese import quota for domestic banks renewed?"),
    ("Hurricane warnings along the Gulf coast pushed crude higher and dragged the metals up "
     "briefly.",
     "When did a tropical storm threat to the southern US shore lift energy and precious metals "
     "for a moment?",
     "Which day did hurricane warnings on the Gulf coast push crude and the metals?"),
    ("The Bundesbank president said repatriating the German reserves from New York is not on the "
     "agenda.",
     "When did the head of Germany's central bank rule out bringing its holdings home from the US?",
     "When did the Bundesbank president say repatriating German reserves from New York is not on "
     "the agenda?"),
    ("Our model portfolio trimmed the position to half size before the long weekend.",
     "When did we cut our holding by fifty percent ahead of the holiday break?",
     "When did the model portfolio trim the position to half size?"),
    ("Counterfeit tungsten-filled bars were discovered at a Hong Kong dealer.",
     "When were fake ingots with a cheap heavy core found at an Asian trader?",
     "Which day reported tungsten-filled counterfeit bars at a Hong Kong dealer?"),
    ("A strike at a South African mine cut output from the Witwatersrand by an estimated eight "
     "tonnes a year.",
     "When did a labour walkout in Africa threaten several tonnes of annual production?",
     "When did the strike at the Witwatersrand mine cut output?"),
    ("The Perth Mint reported record sales of small coins to Australian retail buyers.",
     "When did Western Australia's refiner say individual savers down under bought more little "
     "pieces than ever?",
     "Which day did the Perth Mint report record coin sales to Australian retail buyers?"),
    ("Dubai's souk reported its busiest day since the wedding season began.",
     "When did the Emirates' traditional market have its most crowded trading of the marriage "
     "period?",
     "When did the Dubai souk report its busiest day of the wedding season?"),
    ("A sovereign wealth fund in Qatar disclosed a stake in a royalty company.",
     "When did a Gulf state's investment vehicle reveal it owns part of a firm that earns a cut "
     "of mine revenues?",
     "When did Qatar's sovereign wealth fund disclose a royalty company stake?"),
    ("An error in the CME settlement feed showed a price of zero for eleven minutes.",
     "When did the Chicago exchange's closing data briefly print nothing as the value because of "
     "a glitch?",
     "Which day did the CME settlement feed show a price of zero?"),
    ("Russian sanctions barred new bars from Moscow refiners from the London market.",
     "When were ingots from the Kremlin's processors shut out of England's trading hub?",
     "When did sanctions bar new bars from Moscow refiners in London?"),
    ("Our analyst flagged a bearish head-and-shoulders pattern on the weekly chart with a "
     "neckline near 2,450.",
     "When did we spot a classic topping formation on the longer-term graph?",
     "When was the head-and-shoulders pattern with a neckline near 2,450 flagged?"),
    ("A pension fund in Ontario announced its first allocation to physical metal, worth 500 "
     "million dollars.",
     "When did a Canadian retirement investor buy bullion for the first time, half a billion?",
     "When did the Ontario pension fund announce its first allocation to physical metal?"),
    ("Silver solar demand estimates were revised up after panel makers in Jiangsu expanded "
     "capacity.",
     "When were photovoltaic needs for the white metal raised because Chinese factories grew?",
     "When were solar demand estimates revised after the Jiangsu panel makers expanded?"),
    ("The desk's intern mistakenly sent the morning note with last week's levels.",
     "When did a junior team member email out the daily briefing with outdated price zones?",
     "When did the intern send the morning note with last week's levels?"),
    ("Vietnam's central bank auctioned state bars to cool the premium in Hanoi shops.",
     "When did a Southeast Asian monetary authority sell its own ingots to bring down local "
     "store markups?",
     "When did Vietnam's central bank auction bars to cool the Hanoi premium?"),
)]

OPS_LOG = [Fact(*f) for f in (
    ("A misconfigured cron job deleted the thumbnails bucket's lifecycle rule, and storage bills "
     "spiked.",
     "When did a scheduled task wipe the expiry policy for image previews so that cloud costs "
     "jumped?",
     "When did the cron job delete the thumbnails bucket lifecycle rule?"),
    ("The checkout outage was traced to an expired intermediate certificate on the payment "
     "gateway.",
     "When did buying fail because a TLS chain link at the card processor ran out of validity?",
     "When was the checkout outage traced to an expired intermediate certificate?"),
    ("Leap-second handling in the NTP daemon froze two Kafka brokers.",
     "When did a time-sync quirk hang two of our message-streaming servers?",
     "When did the leap second in the NTP daemon freeze Kafka brokers?"),
    ("Priya volunteered to rewrite the flaky Selenium suite in Playwright.",
     "Who offered to port our unreliable browser tests to a newer automation tool?",
     "Who volunteered to rewrite the Selenium suite in Playwright?"),
    ("A DNS TTL of one week on the old load balancer delayed the migration by days.",
     "When did a long name-resolution cache lifetime slow our move to new traffic routing?",
     "When did the one-week DNS TTL on the old load balancer delay the migration?"),
    ("The search index rebuild ran out of inodes on the scratch volume.",
     "When did regenerating the lookup structures exhaust file entries on the temporary disk?",
     "When did the index rebuild run out of inodes on the scratch volume?"),
    ("A customer in Finland hit a Unicode normalisation bug when their surname had a combining "
     "diaeresis.",
     "When did a Nordic user's family name with two dots over a letter break text handling?",
     "When did the customer in Finland hit the Unicode normalisation bug with a combining "
     "diaeresis?"),
    ("The vendor's SDK phoned home to an analytics endpoint we had never approved.",
     "When did we find a third-party library quietly sending usage data somewhere unauthorised?",
     "When did the vendor SDK phone home to an unapproved analytics endpoint?"),
    ("We rotated every API key after a contractor's laptop was stolen from a train.",
     "When did we replace all access credentials because a freelancer's computer was taken "
     "during a commute?",
     "When were API keys rotated after the contractor's laptop was stolen from a train?"),
    ("Postgres autovacuum fell behind on the orders table and transaction wraparound warnings "
     "appeared.",
     "When did the relational store's background cleanup lag so that ID exhaustion alerts showed "
     "up?",
     "When did autovacuum fall behind on the orders table with wraparound warnings?"),
    ("The chaos experiment killed a whole availability zone and failover took eleven minutes.",
     "When did a deliberate failure test take out one data centre region, and how long did "
     "switching over take?",
     "When did the chaos experiment kill an availability zone with an eleven-minute failover?"),
    ("A regex with catastrophic backtracking in the email validator pinned the CPU.",
     "When did a pattern-matching rule for address checking loop so badly that processors maxed "
     "out?",
     "When did catastrophic backtracking in the email validator regex pin the CPU?"),
    ("The marketing team's launch email went out twice to four hundred thousand subscribers.",
     "When was a promotional newsletter duplicated to a huge mailing list?",
     "When did the marketing launch email go out twice to four hundred thousand subscribers?"),
    ("A squirrel chewed through fibre outside the Frankfurt colocation facility.",
     "When did a rodent damage cables near our German data centre?",
     "When did a squirrel chew through fibre outside the Frankfurt colocation facility?"),
    ("Terraform state drifted because someone edited the security groups by hand in the console.",
     "When did our infrastructure-as-code records go out of sync after manual firewall changes "
     "in the web UI?",
     "When did Terraform state drift after security groups were edited by hand in the console?"),
    ("Mobile users on Android 9 could not log in after the OAuth library upgrade.",
     "Which day did phone owners with an old operating system version fail to sign in after a "
     "login dependency update?",
     "When could Android 9 users not log in after the OAuth library upgrade?"),
    ("The data warehouse bill tripled because a dashboard refreshed a full-table scan every "
     "minute.",
     "When did analytics spend rise threefold because a chart kept reading all the rows "
     "constantly?",
     "When did the data warehouse bill triple from a dashboard refreshing a full-table scan?"),
    ("Our status page itself went down because it was hosted in the same region as the outage.",
     "When was the public incident website unavailable since it lived alongside the broken "
     "systems?",
     "When did the status page go down because it was hosted in the same region as the outage?"),
    ("Garbage collection pauses in the JVM reached four seconds after the heap was halved.",
     "When did memory cleanup stalls in the Java runtime grow long following a memory cut?",
     "When did JVM garbage collection pauses reach four seconds after the heap was halved?"),
    ("A typo in the feature flag name made the new pricing page visible to everyone.",
     "When did a misspelled toggle expose the unreleased cost screen to all visitors?",
     "When did the typo in the feature flag name make the pricing page visible to everyone?"),
    ("We decommissioned the last CentOS 6 machine, which had an uptime of 2,100 days.",
     "When was our oldest Linux box switched off after running for years without a reboot?",
     "When was the last CentOS 6 machine decommissioned with 2,100 days of uptime?"),
    ("Load testing with Locust showed the websocket gateway tops out at 40,000 connections.",
     "When did stress trials reveal the ceiling of our realtime push server?",
     "When did Locust load testing show the websocket gateway's limit of 40,000 connections?"),
    ("A clock skew of ninety seconds made JWT tokens fail validation on one node.",
     "When did a machine whose time was off by a minute and a half reject signed session "
     "credentials?",
     "When did ninety seconds of clock skew make JWT tokens fail validation?"),
    ("The intern's script accidentally paged the CTO at three in the morning.",
     "When did a trainee's tool wake up the chief technology officer in the middle of the night?",
     "When did the intern's script page the CTO at three in the morning?"),
)]

METALS_DESK = [Fact(*f) for f in (
    ("Indonesia banned exports of nickel matte, and the base metals complex jumped on the news.",
     "When did an archipelago nation stop shipping a semi-processed battery-metal product abroad?",
     "When did Indonesia ban nickel matte exports?"),
    ("A tanker collision in the Strait of Hormuz lifted crude by four dollars within an hour.",
     "When did two ships crashing in a Gulf chokepoint send oil sharply up?",
     "When did the tanker collision in the Strait of Hormuz lift crude?"),
    ("The Polish central bank announced it wants a fifth of its reserves held in the metal.",
     "When did Warsaw's monetary authority set a target of twenty percent of its holdings in "
     "bullion?",
     "When did the Polish central bank announce it wants a fifth of its reserves in the metal?"),
    ("Our silver call options expired worthless after the squeeze failed at 38.",
     "When did our bullish contracts on the white metal lose all their value once the upward "
     "spike fizzled?",
     "When did our silver call options expire worthless after the squeeze failed at 38?"),
    ("Chile's Escondida mine declared force majeure after a landslide blocked its access road.",
     "When did the world's largest copper pit in South America suspend contracts because earth "
     "slid over its route?",
     "When did Escondida declare force majeure after a landslide?"),
    ("The LBMA added a new refiner from Kazakhstan to the good delivery list.",
     "When did the London bullion association accept a Central Asian processor's bars for "
     "trading?",
     "When did the LBMA add a refiner from Kazakhstan to the good delivery list?"),
    ("Platinum jumped on reports that Anglo American would shut two shafts in Rustenburg.",
     "When did the white precious metal used in catalysts rise on news of closures at a South "
     "African producer?",
     "When did platinum jump on Anglo American shutting shafts in Rustenburg?"),
    ("A Japanese pension fund cut its bond duration, and JGB yields hit a fifteen-year high.",
     "When did Tokyo government debt rates reach their highest level in many years after a big "
     "retirement investor shortened maturities?",
     "When did JGB yields hit a fifteen-year high after the pension fund cut duration?"),
    ("The Swiss customs data showed a surge of kilobar shipments to India ahead of Diwali.",
     "When did Alpine trade figures reveal a wave of small ingots heading to South Asia before "
     "the festival of lights?",
     "When did Swiss customs data show kilobar shipments to India before Diwali?"),
    ("Our trader mistyped an order and bought ten contracts instead of one.",
     "When did someone on the desk fat-finger a ticket and take on far more than intended?",
     "When did the trader mistype an order and buy ten contracts instead of one?"),
    ("A lithium price collapse dragged mining equities down across Australia.",
     "When did a slump in the battery metal hit resource shares listed in Sydney?",
     "When did the lithium price collapse drag Australian mining equities?"),
    ("The Treasury's refunding announcement leaned toward bills, which calmed the long end.",
     "When did the government's debt issuance plan favour short-dated paper and soothe thirty-"
     "year bonds?",
     "When did the Treasury refunding announcement lean toward bills?"),
    ("A cyberattack on a Shanghai clearing house froze margin payments for half a day.",
     "When did hackers hit a Chinese settlement institution and stall collateral transfers?",
     "When did the cyberattack on the Shanghai clearing house freeze margin payments?"),
    ("Cocoa futures doubled in a month, and the desk joked about switching commodities.",
     "When did chocolate's raw ingredient rise a hundred percent, prompting jokes on our team?",
     "When did cocoa futures double in a month?"),
    ("Heavy monsoon rains flooded warehouses in Chennai and delayed jewellery exports.",
     "When did seasonal downpours in southern India swamp storage sites and hold up shipments of "
     "ornaments?",
     "When did monsoon rains flood Chennai warehouses and delay jewellery exports?"),
    ("The ECB's chief economist hinted that a September cut is not a done deal.",
     "When did Frankfurt's top monetary researcher suggest the autumn rate reduction was "
     "uncertain?",
     "When did the ECB chief economist hint a September cut is not a done deal?"),
    ("A theft of two hundred tonnes of copper cathode was discovered at a Rotterdam warehouse.",
     "When was a large haul of refined red metal found missing from a Dutch port storage site?",
     "When was the theft of copper cathode discovered in Rotterdam?"),
    ("Our risk manager capped gross exposure at three times capital after the volatility spike.",
     "When did the person overseeing losses set a leverage ceiling once markets became jumpy?",
     "When did the risk manager cap gross exposure at three times capital?"),
    ("The Saudi energy minister said OPEC+ would unwind cuts gradually through year end.",
     "When did the kingdom's oil official say the producer group would ease its supply limits "
     "step by step?",
     "When did the Saudi energy minister say OPEC+ would unwind cuts gradually?"),
    ("Palladium fell below platinum for the first time since 2017.",
     "When did the Norilsk autocatalyst metal drop under the price of its sister metal, which had "
     "not happened in years?",
     "When did palladium fall below platinum for the first time since 2017?"),
    ("A drone strike near a Red Sea port rerouted container ships around the Cape.",
     "When did an unmanned aircraft attack force freight vessels to take the long way around "
     "Africa?",
     "When did the drone strike near a Red Sea port reroute container ships around the Cape?"),
    ("Mexico's peso slumped after the judicial reform vote, and silver miners there fell.",
     "When did the Latin American currency sink after a court overhaul was approved, hurting "
     "local producers of the white metal?",
     "When did the Mexican peso slump after the judicial reform vote?"),
    ("The desk's new screen layout put the ratio chart next to the order book.",
     "When did we rearrange our monitors so the relative price graph sat beside the bids and "
     "offers?",
     "When did the new screen layout put the ratio chart next to the order book?"),
    ("A Nigerian refinery's start-up cut European diesel imports into West Africa.",
     "When did a new fuel plant in Lagos reduce shipments of gasoil from Europe to the region?",
     "When did the Nigerian refinery start-up cut European diesel imports?"),
)]

TRAVEL_DIARY = [Fact(*f) for f in (
    ("A stray dog followed us all the way from the bridge to the cathedral steps.",
     "Which day did a homeless hound trail behind us across town to the big church?",
     "When did the stray dog follow us from the bridge to the cathedral steps?"),
    ("Marta lost her passport on the tram and got it back from the driver at the depot.",
     "When did my companion misplace her travel document on public transport and recover it at "
     "the garage?",
     "When did Marta lose her passport on the tram?"),
    ("The flamenco show was in a cave lit only by candles.",
     "When did we watch Andalusian dancing underground by flickering light?",
     "Which day was the flamenco show in a cave lit by candles?"),
    ("I sprained my ankle on the descent and limped into the village on a borrowed stick.",
     "When did I twist my foot coming down the mountain and hobble in with a walking aid lent by "
     "someone?",
     "When did I sprain my ankle on the descent and limp in on a borrowed stick?"),
    ("An old fisherman taught us to mend nets and refused any payment.",
     "Which day did a seaman show us how to repair his gear and would not take money?",
     "When did the old fisherman teach us to mend nets?"),
    ("We tried percebes, the goose barnacles, and Marta could not finish hers.",
     "When did we eat a strange shellfish that grows on rocks, which my friend left half eaten?",
     "When did we try percebes, the goose barnacles?"),
    ("The hostel's roof terrace had a telescope, and we saw the rings of Saturn.",
     "When did we look at a planet through an instrument on top of the lodging?",
     "When did we see the rings of Saturn through the telescope on the hostel roof terrace?"),
    ("A pickpocket took my phone in the crowd at the bullring.",
     "When was my mobile stolen in a packed arena?",
     "When did the pickpocket take my phone at the bullring?"),
    ("The monastery sold honey made by the monks, and we carried two jars for a week.",
     "When did we buy sweet spread from a religious community and lug it around for days?",
     "When did we buy the monks' honey at the monastery?"),
    ("Our train was cancelled by a strike, and a farmer gave us a lift in his van.",
     "When did a rail walkout strand us until someone from the countryside drove us?",
     "When was our train cancelled by a strike so a farmer gave us a lift in his van?"),
    ("The aqueduct was lit up in blue for a charity event.",
     "When was the Roman water channel illuminated in one colour for a fundraiser?",
     "When was the aqueduct lit up in blue for a charity event?"),
    ("I finally learned to order coffee properly: a cortado, not a latte.",
     "When did I work out how to ask for my espresso drink the local way?",
     "When did I learn to order a cortado, not a latte?"),
    ("A thunderstorm knocked out the power in the whole town and dinner was by torchlight.",
     "When did lightning cause a blackout so we ate our evening meal with flashlights?",
     "When did the thunderstorm knock out the town's power so dinner was by torchlight?"),
    ("We found a bookshop inside a former church with shelves up to the vaulted ceiling.",
     "When did we discover a store selling novels in an old house of worship?",
     "When did we find the bookshop inside a former church with shelves to the vaulted ceiling?"),
    ("A wedding party invited us to dance in the square until two in the morning.",
     "When did a newly married couple's guests ask us to join them dancing late into the night?",
     "When did the wedding party invite us to dance until two in the morning?"),
    ("The youth hostel in Leon was full, so we slept in a convent's guest rooms.",
     "When did we stay with nuns because the budget lodging had no beds?",
     "When did we sleep in the convent's guest rooms because the youth hostel was full?"),
    ("I burned my shoulders badly after falling asleep on the beach at Cadiz.",
     "When did I get a serious sunburn after dozing off on the sand?",
     "When did I burn my shoulders falling asleep on the beach?"),
    ("A storks' nest sat on top of every bell tower in the town.",
     "Which day did we see big wading birds nesting on all the church spires?",
     "Which day had a storks' nest on every bell tower?"),
    ("We walked across the border into Portugal over a footbridge with no guard at all.",
     "When did we cross into the neighbouring country on foot without any checkpoint?",
     "When did we walk across the border into Portugal over a footbridge with no guard?"),
    ("The cheese maker let us taste a sheep's milk cheese aged for three years.",
     "When did a dairy producer give us samples of something from ewes that had matured a long "
     "while?",
     "When did the cheese maker let us taste the sheep's milk cheese aged three years?"),
    ("My camera's lens cracked when the backpack slipped off the wall.",
     "When did the optics of my photo equipment break after my bag fell?",
     "When did my camera lens crack when the backpack slipped off the wall?"),
    ("The hot springs outside town were free, and locals bathed there at sunrise.",
     "When did we find thermal pools with no entrance fee where residents soaked at dawn?",
     "When did we visit the free hot springs where locals bathed at sunrise?"),
    ("A street artist painted our portrait in exchange for a bottle of wine.",
     "When did a painter on the pavement draw us in return for something to drink?",
     "When did the street artist paint our portrait for a bottle of wine?"),
    ("Our guide in the Alhambra turned out to be a retired physics teacher.",
     "When was the person showing us the Moorish palace a former science educator?",
     "When did our guide in the Alhambra turn out to be a retired physics teacher?"),
)]

KITCHEN_LOG = [Fact(*f) for f in (
    ("The refrigeration compressor failed overnight, and we threw away forty kilos of seafood.",
     "When did the cold room's cooling machinery break so that lots of catch had to be binned?",
     "When did the refrigeration compressor fail so forty kilos of seafood were thrown away?"),
    ("A food critic from the city paper ate at table nine and ordered the duck.",
     "When did a newspaper reviewer dine with us, choosing the poultry dish?",
     "When did the food critic eat at table nine and order the duck?"),
    ("Chef Amara burned her forearm on the salamander and went to urgent care.",
     "When did our head cook get injured by the overhead broiler and need a clinic?",
     "When did Chef Amara burn her forearm on the salamander?"),
    ("A guest with a peanut allergy was served the satay sauce by mistake, and we called an "
     "ambulance.",
     "Which day did a diner who reacts to nuts get the wrong dressing so that paramedics came?",
     "When was the guest with a peanut allergy served satay sauce?"),
    ("The health inspector gave us an A grade with no violations.",
     "When did the hygiene officer's visit end with the top mark and a clean sheet?",
     "When did the health inspector give us an A grade with no violations?"),
    ("Truffle prices dropped so far that we added a truffle risotto to the menu.",
     "When did expensive fungi get cheap enough to put a rice dish with them on offer?",
     "When did truffle prices drop so we added a truffle risotto?"),
    ("Our sourdough starter, which is eleven years old, died after the heatwave.",
     "When did the bread culture we had kept for a decade perish following a spell of hot "
     "weather?",
     "When did the eleven-year-old sourdough starter die after the heatwave?"),
    ("A pipe burst above the bar and water poured onto the espresso machine.",
     "When did plumbing fail over the drinks counter and flood the coffee maker?",
     "When did a pipe burst above the bar onto the espresso machine?"),
    ("Jonas proposed to his girlfriend at table four, and the whole dining room applauded.",
     "When did a cook ask his partner to marry him during dinner while the guests clapped?",
     "When did Jonas propose to his girlfriend at table four?"),
    ("We switched our fish supplier to a cooperative of day boats from Brittany.",
     "When did we start buying our catch from a group of small French fishing crews?",
     "When did we switch to the cooperative of day boats from Brittany?"),
    ("Our kitchen porter Tomasz walked out mid-shift after an argument with the sous chef.",
     "When did the person washing pots leave in the middle of work following a fight with the "
     "second-in-command?",
     "When did Tomasz the kitchen porter walk out after an argument with the sous chef?"),
    ("A television crew filmed the pastry section for a cooking programme.",
     "When did a TV team record our dessert bakers for a culinary show?",
     "When did the television crew film the pastry section for a cooking programme?"),
    ("Gas was cut off for three hours because of roadworks, and we cooked lunch on induction "
     "plates borrowed from next door.",
     "When did street repairs stop our fuel supply so that we used a neighbour's electric hobs?",
     "When was the gas cut off by roadworks so we cooked on borrowed induction plates?"),
    ("A regular customer left a tip of five hundred euros on a sixty-euro bill.",
     "When did a frequent diner leave an enormous gratuity far larger than the check?",
     "When did the regular customer leave a tip of five hundred euros?"),
    ("Rats were spotted near the bins, and pest control laid traps along the alley.",
     "When did we see rodents by the rubbish and get an exterminator in?",
     "When were rats spotted near the bins so pest control laid traps in the alley?"),
    ("We replaced the wood-fired oven's firebricks after one cracked during service.",
     "When did the pizza furnace need new heat-proof lining?",
     "When did we replace the wood-fired oven's firebricks?"),
    ("The wine rep brought a natural orange wine that the staff hated.",
     "When did a drinks salesman pour a skin-contact white the team disliked?",
     "When did the wine rep bring the natural orange wine the staff hated?"),
    ("Saffron went missing from the dry store, and we started locking the spice cabinet.",
     "When did an expensive seasoning disappear from the pantry so we secured it?",
     "When did saffron go missing so we started locking the spice cabinet?"),
    ("The booking system double-booked the private room for a christening and a retirement "
     "party.",
     "When did the reservations software give the separate dining space to two celebrations at "
     "once?",
     "When did the booking system double-book the private room for a christening and a "
     "retirement party?"),
    ("Our apprentice won second place in the regional young chefs competition.",
     "When did the trainee finish runner-up in a cooking contest for juniors in the area?",
     "When did our apprentice win second place in the regional young chefs competition?"),
    ("The landlord announced the rent will rise by eighteen percent at renewal.",
     "When did the building owner say our lease payment is going up a lot?",
     "When did the landlord announce the rent will rise by eighteen percent?"),
    ("We ran out of lemons on Friday and borrowed a crate from the bar across the street.",
     "When did we have no citrus left and get some from the pub opposite?",
     "When did we run out of lemons and borrow a crate from the bar across the street?"),
    ("A vegan tasting menu launched and sold thirty covers on its first night.",
     "When did a plant-based multi-course offering debut?",
     "When did the vegan tasting menu launch?"),
    ("The extractor fan over the fryers caught fire, and the fire brigade cleared the building.",
     "When did the ventilation hood above the deep-fat cookers go up in flames so that "
     "firefighters evacuated us?",
     "When did the extractor fan over the fryers catch fire?"),
)]
