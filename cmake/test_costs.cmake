# Read by ctest in every test folder after the test lists are discovered: the tests that run
# longest under the sanitizers, with their seconds there, so that a tree without timing
# history (a fresh CI clone) starts them first and no core idles while one runs last. Names
# are ctest's, a parametrised case's with its parameter comment; names missing from a folder are
# ignored. Refresh from a sanitizer run when the slowest tests change.
set(_zelkra_test_costs
    [[LabelScanRoads.ScansEqualTheMergeOverRandomFlushedAndMemtableWrites]] 44
    [[VectorV5BaseQuery.PassingRowsOverByScoreBoundsKeepsTheAnswers]] 44
    [[NodeSstLookup.TenThousandNodesThroughTheRangeCache]] 19
    [[LabelScan.EveryRoadEqualsTheModelOverRandomTables]] 17
    [[Stores/CommitFaultSweep.CrashDuringCommitThenFaultDuringRecovery/local  # GetParam() = local]] 14
    [[NodeLookup.SingleAndBatchEqualTheModelOverThreeTablesAndTheMemtable]] 11
    [[PagedEdgeReader.LookupsEqualTheWholeImageReader]] 11
    [[TextV4SegmentSearch.ExactAndBlockMaxSearchesEqualBruteForceBm25]] 10
    [[MemtableBuild.EqualsOneByOneInsertsOnRandomParts]] 9
    [[TextV3Search.RandomQueriesGiveTheHitsOfReadingEveryDocument]] 9
    [[TextV4SegmentSearch.BlockMaxSkipsBlocksAndKeepsTheExactHits]] 9
    [[FactorizedExecutorTest.DeepPlansRunWithoutRecursion]] 9
    [[ReadExecutorTest.DeepPlansRunWithoutRecursion]] 8
    [[NodeLookup.RangedTableAnswersLikeTheModel]] 8
    [[PropertyPredicate.ScansMatchTheOracleAndPruneOnlyWhatCannotMatch]] 8
    [[PropertyTextLookup.EveryRoadEqualsTheScanOracle]] 8
    [[VectorGraphSearch.RecallAtTenOnTwoThousandPoints]] 7
    [[VectorV5BaseQuery.RecallOnClusteredVectorsAtDefaultSettings]] 7
    [[Stores/CommitFaultSweep.FaultsAtEveryRequestOfACommit/local  # GetParam() = local]] 7
    [[VectorV5BaseQuery.PageCacheKeepsTheAnswersAndSparesTheReads]] 7
    [[Stores/CommitFaultSweep.CrashDuringCommitThenFaultDuringRecovery/memory  # GetParam() = memory]] 7)
while(_zelkra_test_costs)
  list(POP_FRONT _zelkra_test_costs _zelkra_name _zelkra_cost)
  set_tests_properties("${_zelkra_name}" PROPERTIES COST ${_zelkra_cost})
endwhile()
